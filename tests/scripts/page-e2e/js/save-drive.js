// Changes the session the way the page's saves do, on cue from the test: the run's name comes from
// "run.txt" in the page folder; saves "RUN-1" at once, then "RUN-2" once "go-RUN.txt" appears there,
// logging "e2e saved RUN-1" and "e2e saved RUN-2".
import { log, N } from "./services/bridge.js";
import { booted, sleep } from "./drive-helpers.js";

const served = async (name) => {
  const response = await fetch(name);
  return response.ok ? (await response.text()).trim() : null;
};

async function save(marker) {
  await N.saveState(JSON.stringify({ v: 1, name: marker, source: "auto", controls: {}, base: [] }));
  await log(`e2e saved ${marker}`);
}

async function drive() {
  await booted();
  const run = await served("run.txt");
  await save(`${run}-1`);
  while (await served(`go-${run}.txt`) === null)
    await sleep(100);
  await save(`${run}-2`);
}

drive();
