// The page's one audio context, shared by decoding a file's preview and playing it.

let context = null;

/**
 * The page's one audio context, made on first use and resumed whenever it is found suspended.
 * WebKitGTK makes it suspended and resumes it only inside a user's gesture, so the Play click
 * calls this before anything that waits.
 */
export function getAC() {
    context ??= new AudioContext();
    if (context.state === "suspended")
        context.resume().catch(() => {});
    return context;
}
