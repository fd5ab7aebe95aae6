// A scripted native side for the page in Chromium: it stands where the plug-in's bridge stands
// (window.__JUCE__), answers the page's native calls from node, pushes events, and serves the
// blobs the native side would hold. Each answer can be given, delayed, refused or withheld.

const FUNCTIONS = [
    "getState", "saveState", "chooseAudioFile", "startRecord", "stopRecord", "recordStatus", "saveMidi", "dragMidi",
    "prepareDragMidi", "copyMidi", "batchPickInputs", "batchPickOutputDir", "batchReadFile", "batchWriteMidi", "openFolder",
    "transcribeNative", "freeBlob", "log",
];

/** Never answered: the page's promise stays pending, as with a native side that hangs. */
export const SILENT = Symbol("silent");

// Runs in the page before its scripts: the bridge object JUCE would inject.
function installBridge(functions) {
    const listeners = new Map();
    let nextListener = 0;
    const dispatch = (name, payload) => {
        for (const handler of [...(listeners.get(name)?.values() ?? [])])
            handler(payload);
    };
    window.__fakeNative = { dispatch };
    window.__JUCE__ = {
        initialisationData: {
            __juce__functions: functions, __juce__sliders: [], __juce__toggles: [], __juce__comboBoxes: [],
            __juce__platform: ["linux"],
        },
        backend: {
            addEventListener(name, handler) {
                if (!listeners.has(name))
                    listeners.set(name, new Map());
                const id = nextListener++;
                listeners.get(name).set(id, handler);
                return [name, id];
            },
            removeEventListener([name, id]) {
                listeners.get(name)?.delete(id);
            },
            emitEvent(name, payload) {
                if (name !== "__juce__invoke")
                    return;
                window.__nativeCall(payload.name, payload.params).then((answer) => {
                    if (!answer.silent)
                        dispatch("__juce__complete", { promiseId: payload.resultId, result: answer.result });
                });
            },
        },
    };
}

export class FakeNative {
    constructor() {
        this.calls = [];
        this.logs = [];
        this.savedStates = [];
        this.state = "";
        // States the host has set, as the plug-in counts them; saves naming an older one are refused.
        this.revision = 0;
        this.refusedStates = [];
        // The plug-in hands the session over in parts of this size.
        this.sessionPartBytes = 512 * 1024;
        this.blobs = new Map();
        this.fetched = [];
        this.freed = [];
        // What transcribeNative answers: an object, SILENT, or a function of the arguments.
        this.transcribe = { ok: true };
        this.answers = {
            getState: ([how]) => (how === "url" ? this.sessionBlob() : this.state),
            saveState: ([text, revision]) => this.saveState(text, revision),
            log: ([text]) => { this.logs.push(text); },
            freeBlob: ([key]) => { this.freed.push(key); this.blobs.delete(key); },
            transcribeNative: (args) => (typeof this.transcribe === "function" ? this.transcribe(args) : this.transcribe),
            startRecord: () => undefined,
            stopRecord: () => ({}),
            chooseAudioFile: () => ({}),
            saveMidi: () => ({ ok: true }),
            dragMidi: () => ({ ok: true }),
            prepareDragMidi: ([, name]) => ({ ok: true, uri: `file:///drags/${name}.mid` }),
        };
        this.page = null;
    }

    /** Installs the bridge and the blob routes; call before the page loads (openPage's beforeLoad). */
    async attach(page) {
        this.page = page;
        await page.exposeFunction("__nativeCall", async (name, params) => {
            this.calls.push({ name, params });
            const answer = this.answers[name];
            const result = answer ? await answer(params) : undefined;
            return result === SILENT ? { silent: true } : { result };
        });
        await page.addInitScript(installBridge, FUNCTIONS);
        await page.route((url) => this.blobs.has(url.pathname.slice(1)), async (route) => {
            const key = new URL(route.request().url()).pathname.slice(1);
            this.fetched.push(key);
            await route.fulfill({ status: 200, body: Buffer.from(this.blobs.get(key)) });
        });
    }

    /** getState("url"): the session as blobs the page fetches and joins, with its revision. */
    sessionBlob() {
        const bytes = Buffer.from(this.state, "utf8");
        const urls = [];
        for (let from = 0; from < bytes.length; from += this.sessionPartBytes) {
            urls.push(`session-${urls.length}.json`);
            this.blobs.set(urls.at(-1), bytes.subarray(from, from + this.sessionPartBytes));
        }
        return { urls, revision: this.revision, bytes: bytes.length };
    }

    saveState(text, revision) {
        if (revision !== undefined && revision !== this.revision) {
            this.refusedStates.push(text);
            return { ok: false, stale: true, revision: this.revision };
        }
        this.savedStates.push(text);
        this.state = text;
        return revision === undefined ? undefined : { ok: true };
    }

    /** A state the host sets while the page is open, announced as the editor's timer does. */
    async hostSets(text) {
        this.state = text;
        this.revision++;
        await this.emit("session", { revision: this.revision });
    }

    /** Pushes an event to the page, as the editor's timer does. */
    emit(name, payload) {
        return this.page.evaluate(([n, p]) => window.__fakeNative.dispatch(n, p), [name, payload]);
    }

    callsOf(name) {
        return this.calls.filter((call) => call.name === name).map((call) => call.params);
    }

    /**
     * Waits until the page has logged a line matching `pattern` (a RegExp or text), among the
     * lines logged from index `since` on.
     */
    async waitForLog(pattern, { since = 0, timeout = 20000 } = {}) {
        const matches = (line) => (typeof pattern === "string" ? line === pattern : pattern.test(line));
        const until = Date.now() + timeout;
        while (Date.now() < until) {
            const line = this.logs.slice(since).find(matches);
            if (line !== undefined)
                return line;
            await new Promise((resolve) => setTimeout(resolve, 20));
        }
        throw new Error(`no log line ${pattern}; the page logged: ${JSON.stringify(this.logs)}`);
    }

    /** Waits until `predicate(this)` holds. */
    async waitFor(predicate, what, timeout = 20000) {
        const until = Date.now() + timeout;
        while (Date.now() < until) {
            if (predicate(this))
                return;
            await new Promise((resolve) => setTimeout(resolve, 20));
        }
        throw new Error(`timed out waiting for ${what}`);
    }
}
