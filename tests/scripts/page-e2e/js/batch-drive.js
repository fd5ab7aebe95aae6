// Drives the batch panel of the real page inside the real editor: adds a folder through the
// native folder dialog (answered by the test), runs it, and reports every row and the summary
// with "e2e batch" log lines.
import { log } from "./services/bridge.js";
import { booted, until } from "./drive-helpers.js";
const $ = (id) => document.getElementById(id);

async function run() {
  await booted();
  // The workspace as it opens, whose controls are velko's defaults.
  $("btn-batch").click();
  $("batch-add-folder").click();
  if (!await until(() => document.querySelectorAll("#batch-list .batch-item").length > 0, 20000))
    throw new Error("the folder gave no files");
  const started = performance.now();
  $("batch-start").click();
  if (!await until(() => $("batch-status").textContent.startsWith("Done"), 600000))
    throw new Error(`the run did not end: ${$("batch-status").textContent}`);
  const seconds = (performance.now() - started) / 1000;
  for (const row of document.querySelectorAll("#batch-list .batch-item"))
    await log(`e2e batch row ${row.className.replace("batch-item", "").trim()} | ${row.querySelector(".batch-name").textContent} | ${row.querySelector(".batch-note").textContent}`);
  const files = document.querySelectorAll("#batch-list .batch-item").length;
  await log(`e2e batch summary ${$("batch-status").textContent}`);
  await log(`e2e batch seconds=${seconds.toFixed(1)} files=${files} per-minute=${(files / seconds * 60).toFixed(1)}`);
  await log("e2e batch ok");
}

run().catch((error) => log(`e2e batch fail ${error?.stack ?? error}`));
