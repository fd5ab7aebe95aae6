// Stand-in page script for the browser tests: hands the pipeline module (and, once warmed up,
// TensorFlow.js) to the test, which drives it through page.evaluate.
import * as transcribe from "./transcribe.js";

window.transcribe = transcribe;
window.loadTensorflow = () => import("@tensorflow/tfjs");
window.pageReady = true;
