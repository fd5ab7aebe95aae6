// The page's import graph flows one way: the note pipeline (transcribe.js and notes/) at the
// bottom, services (services/) above it, the views' DOM helpers (ui/) above them, views (views/)
// at the top, and app.js, which wires them, over all. Read from the source files themselves.

import { describe, test } from "node:test";
import assert from "node:assert/strict";
import { readdirSync, readFileSync } from "node:fs";
import { join, posix } from "node:path";
import { fileURLToPath } from "node:url";

const PAGE = fileURLToPath(new URL("../../WebUI/js/", import.meta.url));

const LAYERS = ["pipeline", "services", "ui", "views", "main"];

/** The layer a page module belongs to, from where it lives; null for a file outside the plan. */
export function layerOf(path) {
    if (path === "transcribe.js" || path.startsWith("notes/"))
        return "pipeline";
    if (path.startsWith("services/"))
        return "services";
    if (path.startsWith("ui/"))
        return "ui";
    if (path.startsWith("views/"))
        return "views";
    if (path === "app.js")
        return "main";
    return null;
}

/** Page modules below `folder`, as paths relative to the page's js folder. */
function modulesIn(folder, prefix = "") {
    return readdirSync(folder, { withFileTypes: true }).flatMap((entry) => {
        if (entry.isDirectory())
            return entry.name === "juce" ? [] : modulesIn(join(folder, entry.name), `${prefix}${entry.name}/`);
        return entry.name.endsWith(".js") ? [`${prefix}${entry.name}`] : [];
    });
}

/**
 * What a module's source imports, statically or dynamically, as written: `import … from "x"`,
 * `export … from "x"`, `import "x"` and `import("x")` with a literal address.
 */
export function importsOf(source) {
    const code = source.replace(/\/\*[\s\S]*?\*\//g, "").replace(/^\s*\/\/.*$/gm, "");
    const found = [];
    const patterns = [
        /(?:^|[;\s])(?:import|export)\s[^"'`;]*?\sfrom\s*["']([^"']+)["']/g,
        /(?:^|[;\s])import\s*["']([^"']+)["']/g,
        /\bimport\(\s*["']([^"']+)["']\s*\)/g,
    ];
    for (const pattern of patterns)
        for (const match of code.matchAll(pattern))
            found.push(match[1]);
    return found;
}

/**
 * The graph of page modules: for each module, the page modules it imports (relative addresses
 * resolved; the vendor files, JUCE's bridge library and bare names such as "@tensorflow/tfjs" are
 * libraries, not page modules, and left out).
 */
export function importGraph(sources) {
    const graph = new Map();
    for (const [path, source] of sources) {
        const targets = importsOf(source)
            .filter((address) => address.startsWith("."))
            .map((address) => posix.normalize(posix.join(posix.dirname(path), address)))
            .filter((target) => !target.startsWith("../") && !target.startsWith("juce/"));
        graph.set(path, [...new Set(targets)]);
    }
    return graph;
}

/** Every way the graph breaks the plan, as lines a reader can act on. */
export function violations(graph) {
    const problems = [];
    for (const [path, targets] of graph) {
        const layer = layerOf(path);
        if (layer === null) {
            problems.push(`${path} lives outside the page's layers`);
            continue;
        }
        for (const target of targets) {
            const targetLayer = layerOf(target);
            if (!graph.has(target))
                problems.push(`${path} imports ${target}, which is not a page module`);
            else if (layer === "pipeline" && targetLayer !== "pipeline")
                problems.push(`${path} (pipeline) imports ${target}, outside the pipeline`);
            else if (layer === "views" && targetLayer === "views")
                problems.push(`${path} (a view) imports the view ${target}`);
            else if (LAYERS.indexOf(targetLayer) > LAYERS.indexOf(layer))
                problems.push(`${path} (${layer}) imports ${target} (${targetLayer}), a layer above it`);
        }
    }
    problems.push(...circles(graph).map((circle) => `circle: ${circle.join(" → ")}`));
    return problems;
}

/** The import circles, each as the modules around it with the first repeated at the end. */
export function circles(graph) {
    const found = [];
    const state = new Map(); // path → "open" while on the stack, "done" after
    const stack = [];
    const visit = (path) => {
        state.set(path, "open");
        stack.push(path);
        for (const target of graph.get(path) ?? []) {
            if (state.get(target) === "open")
                found.push([...stack.slice(stack.indexOf(target)), target]);
            else if (!state.has(target) && graph.has(target))
                visit(target);
        }
        stack.pop();
        state.set(path, "done");
    };
    for (const path of [...graph.keys()].sort())
        if (!state.has(path))
            visit(path);
    return found;
}

describe("the page's import graph", () => {
    test("flows one way: no circle, no view importing a view, nothing outside the pipeline in it", () => {
        const sources = modulesIn(PAGE).map((path) => [path, readFileSync(join(PAGE, path), "utf8")]);
        assert.ok(sources.length > 10, `page modules found: ${sources.map(([path]) => path)}`);
        assert.deepEqual(violations(importGraph(sources)), []);
    });

    test("the check finds each kind of fault", () => {
        const cases = [
            { name: "a circle of three", graph: { "services/a.js": ["services/b.js"], "services/b.js": ["services/c.js"], "services/c.js": ["services/a.js"] },
              expected: ["circle: services/a.js → services/b.js → services/c.js → services/a.js"] },
            { name: "two modules importing each other", graph: { "views/shell.js": ["services/engine.js"], "services/engine.js": ["views/shell.js"] },
              expected: ["services/engine.js (services) imports views/shell.js (views), a layer above it",
                         "circle: services/engine.js → views/shell.js → services/engine.js"] },
            { name: "a view importing a view", graph: { "views/roll.js": ["views/shell.js"], "views/shell.js": [] },
              expected: ["views/roll.js (a view) imports the view views/shell.js"] },
            { name: "the pipeline reaching up", graph: { "notes/model.js": ["services/state.js"], "services/state.js": [] },
              expected: ["notes/model.js (pipeline) imports services/state.js, outside the pipeline"] },
            { name: "a module outside the layers", graph: { "helpers.js": [] }, expected: ["helpers.js lives outside the page's layers"] },
            { name: "the plan kept", graph: { "app.js": ["views/shell.js"], "views/shell.js": ["ui/dom.js", "services/engine.js"], "ui/dom.js": [],
                                              "services/engine.js": ["transcribe.js"], "transcribe.js": ["notes/segmentation.js"], "notes/segmentation.js": [] },
              expected: [] },
        ];
        for (const { name, graph, expected } of cases)
            assert.deepEqual(violations(new Map(Object.entries(graph))), expected, name);
    });

    test("imports are read however they are written, and libraries are not page modules", () => {
        const source = [
            'import { a } from "./a.js";',
            "import * as T from '../transcribe.js';",
            'export { b } from "./b.js";',
            'export * from "./c.js";',
            'import "./side-effect.js";',
            'const lazy = () => import("./lazy.js");',
            'import { getNativeFunction } from "../juce/index.js";',
            'import { x } from "../../vendor/basic-pitch-notes.js";',
            'const tf = import("@tensorflow/tfjs");',
            '// import { commented } from "./commented.js";',
        ].join("\n");
        const graph = importGraph([["services/engine.js", source]]);
        assert.deepEqual(graph.get("services/engine.js"),
                         ["services/a.js", "transcribe.js", "services/b.js", "services/c.js", "services/side-effect.js", "services/lazy.js"]);
    });
});
