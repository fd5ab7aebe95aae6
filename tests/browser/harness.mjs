// Runs the page in Debian's Chromium (driven by playwright-core; no browser is downloaded): a
// static server over WebUI/ on loopback, where test files may stand in for page files.

import { createServer } from "node:http";
import { readFile } from "node:fs/promises";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

export const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");
export const WEBUI = path.join(ROOT, "WebUI");

// JUCE's page-side bridge library, which the plug-in serves from its own resources.
const CACHE = process.env.VELKO_CACHE ?? path.join(process.env.XDG_CACHE_HOME ?? path.join(os.homedir(), ".cache"), "velko");
const JUCE_SCRIPTS = path.join(CACHE, "deps/juce/modules/juce_gui_extra/native/javascript");
const BRIDGE_FILES = {
    "/js/juce/index.js": path.join(JUCE_SCRIPTS, "index.js"),
    "/js/juce/check_native_interop.js": path.join(JUCE_SCRIPTS, "check_native_interop.js"),
};

const TYPES = {
    ".html": "text/html", ".js": "text/javascript", ".mjs": "text/javascript", ".css": "text/css",
    ".json": "application/json", ".wav": "audio/wav", ".flac": "audio/flac", ".wasm": "application/wasm",
};

/**
 * Serves WebUI/ at "/"; `overrides` maps a URL path ("/js/app.js") to a file or to bytes served
 * in its place. Answers { url, close, requests } where `requests` lists every path asked for.
 */
export async function servePage(overrides = {}) {
    const requests = [];
    const server = createServer(async (request, response) => {
        const urlPath = decodeURIComponent(new URL(request.url, "http://x").pathname);
        requests.push(urlPath);
        const override = overrides[urlPath] ?? BRIDGE_FILES[urlPath];
        const file = path.join(WEBUI, urlPath === "/" ? "index.html" : urlPath);
        try {
            if (typeof override !== "string" && override !== undefined) {
                response.writeHead(200, { "content-type": "application/octet-stream" });
                response.end(override);
                return;
            }
            const source = override ?? file;
            if (!override && !file.startsWith(WEBUI + path.sep))
                throw new Error("outside the page folder");
            const body = await readFile(source);
            response.writeHead(200, { "content-type": TYPES[path.extname(source)] ?? "application/octet-stream" });
            response.end(body);
        } catch {
            response.writeHead(404);
            response.end();
        }
    });
    await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
    return {
        url: `http://127.0.0.1:${server.address().port}/`,
        requests,
        close: () => new Promise((resolve) => server.close(resolve)),
    };
}

/** Headless Chromium with the flags this closed network needs; `gpu` keeps WebGL on its software path. */
export async function launchBrowser({ gpu = false } = {}) {
    return chromium.launch({
        executablePath: process.env.VELKO_CHROMIUM ?? "/usr/bin/chromium",
        headless: true,
        args: [
            "--no-sandbox", "--disable-quic", "--no-first-run", "--disable-background-networking",
            "--disable-component-update", "--disable-sync", "--autoplay-policy=no-user-gesture-required",
            ...(gpu ? ["--enable-unsafe-swiftshader", "--use-angle=swiftshader"] : ["--disable-gpu"]),
        ],
    });
}

let sharedBrowser = null;

/** One browser per test process (each page gets a fresh context); `closeBrowser` ends it. */
function browserFor(options) {
    if (options.gpu)
        return launchBrowser(options);
    sharedBrowser ??= launchBrowser(options);
    return sharedBrowser;
}

export async function closeBrowser() {
    const browser = sharedBrowser;
    sharedBrowser = null;
    await (await browser)?.close();
}

/**
 * Opens the page with `overrides` in a fresh browser context; answers { page, server, errors,
 * close }. Page errors and console errors are collected in `errors`. `beforeLoad(page)` runs
 * before the page is loaded (to install a scripted native side, a clock, routes).
 */
export async function openPage(overrides, options = {}) {
    const server = await servePage(overrides);
    const browser = await browserFor(options);
    const context = await browser.newContext({
        viewport: options.viewport ?? { width: 1120, height: 860 },
        deviceScaleFactor: options.deviceScaleFactor ?? 1,
    });
    const page = await context.newPage();
    const errors = [];
    page.on("pageerror", (error) => errors.push(String(error)));
    page.on("console", (message) => { if (message.type() === "error") errors.push(message.text()); });
    await options.beforeLoad?.(page);
    await page.goto(server.url);
    return {
        page, server, errors,
        close: async () => {
            await context.close();
            if (options.gpu)
                await browser.close();
            await server.close();
        },
    };
}
