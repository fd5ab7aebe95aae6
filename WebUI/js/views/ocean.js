// The landing's animated backdrop: one full-window WebGL 1 fragment shader of drifting light,
// ink-like wisps and floating particles, tinted by the landing's mood. Written against WebGL
// directly (no graphics library) so the page loads fast. Without WebGL, or when a shader does not
// build, `createOcean` answers null and the landing keeps its plain gradient.

const VERTEX_SHADER = `
attribute vec2 p;
void main() { gl_Position = vec4(p, 0.0, 1.0); }
`;

const FRAGMENT_SHADER = `
precision highp float;
uniform float uTime;
uniform vec2 uRes;
uniform float uReact;
uniform vec3 uTint;
uniform vec2 uMouse;

float h(vec2 p) { return fract(sin(dot(p, vec2(127.1, 311.7))) * 43758.5453); }

float noise(vec2 p) {
    vec2 i = floor(p);
    vec2 f = fract(p);
    vec2 w = f * f * (3.0 - 2.0 * f);
    float a = h(i), b = h(i + vec2(1.0, 0.0)), c = h(i + vec2(0.0, 1.0)), d = h(i + vec2(1.0, 1.0));
    return mix(mix(a, b, w.x), mix(c, d, w.x), w.y);
}

float fbm(vec2 p) {
    float sum = 0.0, a = 0.5;
    for (int i = 0; i < 4; i++) { sum += a * noise(p); a *= 0.5; p = p * 2.03 + vec2(19.7, 7.3); }
    return sum;
}

float ridge(vec2 p) {
    float sum = 0.0, a = 0.55;
    for (int i = 0; i < 5; i++) {
        float n = 1.0 - abs(2.0 * noise(p) - 1.0);
        sum += a * n * n; a *= 0.55; p = p * 2.13 + vec2(11.7, 5.3);
    }
    return sum;
}

float motes(vec2 uv, float cells, vec2 vel, float seed, float fill, float rad, float t) {
    vec2 g = uv * cells - t * vel;
    vec2 cell = floor(g);
    vec2 f = fract(g);
    float r = h(cell + seed);
    if (r > fill) return 0.0;
    vec2 c = vec2(0.28 + 0.44 * fract(7.13 * r), 0.28 + 0.44 * fract(3.71 * r));
    float r2 = fract(57.31 * r);
    c += 0.30 * vec2(sin(t * (0.18 + 0.34 * r) + 6.28 * r), cos(t * (0.15 + 0.30 * r) + 2.70 * r))
       + 0.14 * vec2(sin(t * (0.45 + 0.5 * r2) + 5.2 * r2), cos(t * (0.40 + 0.5 * r2) + 1.7 * r2));
    float d = length(f - c);
    return (smoothstep(rad, 0.28 * rad, d) + 0.32 * smoothstep(2.8 * rad, 0.5 * rad, d))
         * (0.72 + 0.28 * sin(t * (0.35 + r) + 6.28 * r)) * (0.55 + 0.45 * fract(13.73 * r));
}

void main() {
    float t = uTime;
    vec2 uv = gl_FragCoord.xy / uRes;
    vec2 par = 0.22 * uMouse;

    float cx = 1.0 - 1.15 * abs(uv.x - 0.5 - 0.02 * par.x);
    float light = pow(clamp(0.72 * uv.y + 0.38 * cx, 0.0, 1.0), 1.25);

    vec2 q = uv * vec2(5.0, 4.0) + 0.05 * par;
    float flow = fbm(0.55 * q + vec2(0.023 * t, -0.015 * t));
    float wisp = ridge(q + 1.3 * flow + vec2(-0.017 * t, 0.010 * t));
    float lane = smoothstep(0.58, 0.18, fbm(uv * vec2(1.5, 1.2) + 0.03 * par + vec2(0.011 * t, -0.008 * t)));

    float I = 0.52 * light + wisp * (0.07 + 0.10 * light) + 0.10 * pow(light, 5.0) - 0.10 * lane * light;

    float dust = 0.055 * motes(uv + 0.008 * par, 380.0, vec2(0.30, 0.20), 5.2, 0.5, 0.22, t)
               + 0.044 * motes(uv + 0.020 * par, 620.0, vec2(-0.35, 0.45), 9.4, 0.5, 0.22, t)
               + 0.035 * motes(uv + 0.040 * par, 950.0, vec2(0.40, -0.30), 13.7, 0.5, 0.22, t);
    I += dust * (0.35 + 0.65 * light) * (1.0 + 1.4 * uReact);
    I += 0.045 * motes(uv + 0.010 * par, 300.0, vec2(0.05, 0.09), 21.3, 0.016, 0.13, t)
       + 0.052 * motes(uv + 0.026 * par, 220.0, vec2(-0.07, 0.11), 7.7, 0.016, 0.15, t)
       + 0.058 * motes(uv + 0.046 * par, 160.0, vec2(0.08, 0.08), 3.1, 0.016, 0.17, t)
       + 0.062 * motes(uv + 0.072 * par, 118.0, vec2(-0.08, 0.10), 15.1, 0.015, 0.19, t);

    I += 0.012 * (h(0.9 * gl_FragCoord.xy + floor(9.0 * t)) - 0.5);

    float x = clamp(I, 0.0, 1.04);
    vec3 col = vec3(0.008, 0.045, 0.075);
    col = mix(col, vec3(0.020, 0.240, 0.330), smoothstep(0.0, 0.42, x));
    col = mix(col, vec3(0.130, 0.800, 0.930), smoothstep(0.34, 0.78, x));
    col = mix(col, vec3(0.880, 0.990, 1.000), smoothstep(0.84, 1.06, x));
    gl_FragColor = vec4(col * 0.84 * uTint, 1.0);
}
`;

const MOODS = {
    idle: [1, 1, 1],
    rec: [1.45, 0.6, 0.72],
    busy: [0.85, 1.15, 1.1],
};
const REACT_EASING = 0.07;
const POINTER_EASING = 0.04;

/**
 * Without a GPU (a software renderer such as llvmpipe or SwiftShader) a full-size frame cost about
 * 77 ms of CPU at 880 × 720 (measured in WebKitGTK: 1.7 cores at 22 frames a second, taken from a
 * transcription running beside it). There the backdrop draws a ninth of the pixels, a third as often.
 * WebKitGTK does not name its renderer, so the first frames are also timed.
 */
const PROBE_FRAMES = 8;
const SLOW_FRAME_MS = 8;
const SOFTWARE_SCALE = 1 / 3;
const SOFTWARE_FRAME_STEP = 3;

function namesSoftwareRenderer(gl) {
    const info = gl.getExtension("WEBGL_debug_renderer_info");
    const renderer = String(gl.getParameter(info ? info.UNMASKED_RENDERER_WEBGL : gl.RENDERER) ?? "");
    return /llvmpipe|softpipe|swiftshader|software/i.test(renderer);
}

function compile(gl, type, source) {
    const shader = gl.createShader(type);
    gl.shaderSource(shader, source);
    gl.compileShader(shader);
    return gl.getShaderParameter(shader, gl.COMPILE_STATUS) ? shader : null;
}

function buildProgram(gl) {
    const vertex = compile(gl, gl.VERTEX_SHADER, VERTEX_SHADER);
    const fragment = compile(gl, gl.FRAGMENT_SHADER, FRAGMENT_SHADER);
    if (!vertex || !fragment)
        return null;
    const program = gl.createProgram();
    gl.attachShader(program, vertex);
    gl.attachShader(program, fragment);
    gl.linkProgram(program);
    return gl.getProgramParameter(program, gl.LINK_STATUS) ? program : null;
}

/**
 * Starts the backdrop on `canvas`; answers its control object ({ react, pause, resume, setMood,
 * elapsed, frames, software }), or null when WebGL or the shaders are not available.
 */
export function createOcean(canvas) {
    const gl = canvas.getContext("webgl", {
        antialias: false, alpha: false, powerPreference: "high-performance", preserveDrawingBuffer: false,
    });
    if (!gl)
        return null;
    const program = buildProgram(gl);
    if (!program)
        return null;

    gl.useProgram(program);
    // One triangle that covers the viewport.
    gl.bindBuffer(gl.ARRAY_BUFFER, gl.createBuffer());
    gl.bufferData(gl.ARRAY_BUFFER, new Float32Array([-1, -1, 3, -1, -1, 3]), gl.STATIC_DRAW);
    const position = gl.getAttribLocation(program, "p");
    gl.enableVertexAttribArray(position);
    gl.vertexAttribPointer(position, 2, gl.FLOAT, false, 0, 0);
    const uniform = (name) => gl.getUniformLocation(program, name);
    const u = { time: uniform("uTime"), res: uniform("uRes"), react: uniform("uReact"), tint: uniform("uTint"), mouse: uniform("uMouse") };

    const control = { frames: 0, software: namesSoftwareRenderer(gl) };
    const probe = [];

    // The image is soft: the buffer stays at CSS pixels (fewer on a software renderer), whatever
    // the device pixel ratio.
    const resize = () => {
        const scale = control.software ? SOFTWARE_SCALE : 1;
        const width = Math.max(1, Math.round(scale * (canvas.clientWidth || window.innerWidth)));
        const height = Math.max(1, Math.round(scale * (canvas.clientHeight || window.innerHeight)));
        canvas.width = width;
        canvas.height = height;
        gl.viewport(0, 0, width, height);
    };
    resize();
    window.addEventListener("resize", resize);

    const pointer = { x: 0, y: 0 };
    const smoothed = { x: 0, y: 0, react: 0 };
    let reactTarget = 0;
    let tint = MOODS.idle;
    window.addEventListener("pointermove", (event) => {
        pointer.x = 2 * event.clientX / window.innerWidth - 1;
        pointer.y = -(2 * event.clientY / window.innerHeight - 1);
    });

    let t0 = performance.now();
    let frame = 0;
    let ticks = 0;
    let pausedAt = null;

    const draw = (now) => {
        frame = requestAnimationFrame(draw);
        if (control.software && ++ticks % SOFTWARE_FRAME_STEP !== 0)
            return;
        const started = probe.length < PROBE_FRAMES ? performance.now() : null;
        smoothed.react += (reactTarget - smoothed.react) * REACT_EASING;
        smoothed.x += (pointer.x - smoothed.x) * POINTER_EASING;
        smoothed.y += (pointer.y - smoothed.y) * POINTER_EASING;
        gl.uniform1f(u.time, (now - t0) / 1000);
        gl.uniform2f(u.res, canvas.width, canvas.height);
        gl.uniform1f(u.react, smoothed.react);
        gl.uniform3fv(u.tint, tint);
        gl.uniform2f(u.mouse, smoothed.x, smoothed.y);
        gl.drawArrays(gl.TRIANGLES, 0, 3);
        control.frames++;
        if (started !== null)
            timeFrame(started);
    };

    const timeFrame = (started) => {
        gl.finish();
        probe.push(performance.now() - started);
        if (probe.length === PROBE_FRAMES && !control.software) {
            const median = probe.slice().sort((a, b) => a - b)[PROBE_FRAMES >> 1];
            if (median > SLOW_FRAME_MS) {
                control.software = true;
                resize();
            }
        }
    };
    frame = requestAnimationFrame(draw);

    return Object.assign(control, {
        /** Seconds of animation so far: paused time does not count. */
        elapsed() {
            return ((pausedAt ?? performance.now()) - t0) / 1000;
        },
        react(on) {
            reactTarget = on ? 1 : 0;
        },
        pause() {
            if (pausedAt !== null)
                return;
            cancelAnimationFrame(frame);
            pausedAt = performance.now();
        },
        resume() {
            if (pausedAt === null)
                return;
            // Time continues where it stopped, so the image does not jump.
            t0 += performance.now() - pausedAt;
            pausedAt = null;
            frame = requestAnimationFrame(draw);
        },
        setMood(mood) {
            tint = MOODS[mood] ?? MOODS.idle;
        },
    });
}
