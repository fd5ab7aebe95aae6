// The landing's animated backdrop. For now the landing keeps its plain gradient: the backdrop
// answers every call and draws nothing.
export function createOcean() {
    return {
        pause() {},
        resume() {},
        setMood() {},
        react() {},
    };
}
