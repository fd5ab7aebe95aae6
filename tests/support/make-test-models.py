#!/usr/bin/python3
"""Writes small ONNX models shaped like the note model, for the engine's output-recognition tests,
and models shaped like a stem model, for the separation tests.

usage: make-test-models.py OUTPUT_DIR

Every model has the note model's input, "serving_default_input_2:0", float [batch, 43844, 1], and
computes nothing but a strided pick of the input plus a constant row, so tests can tell outputs and
rows apart and run in microseconds. For an output of width W and tag G:

    out[b, t, k] = input[b, 256 t, 0] + G + k / 1000        t = 0 .. T-1, k = 0 .. W-1

i.e. the input samples 0, 256, 512, ... (one per frame), a tag that names the output, and the column
index in thousandths, all in float32 (compare with a tolerance of about 1e-5 for inputs below 1).
T is 172 (as in the note model) unless stated.

  reordered.onnx        outputs in the order width 264, 88, 88:
                          "contours" (G 10, W 264), "onsets" (G 20, W 88), "frames" (G 30, W 88)
                        -> contour = output 0, onset = output 1, frame = output 2.
  missing-contour.onnx  two outputs, both width 88: "onsets" (G 20), "frames" (G 30)
                        -> no 264-wide output: "unexpected model outputs".
  row-marking.onnx      the note model's names and order: "StatefulPartitionedCall:2" (G 20, W 88),
                        "StatefulPartitionedCall:1" (G 30, W 88), "StatefulPartitionedCall:0" (G 10, W 264)
                        -> onset = output 0, frame = output 1, contour = output 2; a kept row r of
                        window w holds input sample 256 r of that window, so a test can check
                        which rows were kept and in which order.
  short-window.onnx     as row-marking.onnx but with T = 20 frames: rows from min(15, T) = 15 up to
                        max(15, T - 15) = 15, so no row is kept from any window.
  extra-outputs.onnx    six outputs: "a" (G 20, W 88), "b" (G 40, W 5), "c" (rank 0, the sum of the
                        input), "d" (G 10, W 264), "e" (G 50, W 88), "f" (G 30, W 88)
                        -> onset = "a", contour = "d", frame = "f" (each later 88-wide output replaces
                        the frame choice); "b" and "c" are ignored.

Stem models take "input", float [batch, 4, 3072, 256] (a stem model's real input shape) and answer
"output":
  stem-identity.onnx    the input as it is.
  stem-half.onnx        half the input.
  stem-biased.onnx      the input plus one everywhere: an answer with a part that does not follow
                        the input's sign.
  stem-dividing.onnx    the input divided by zero: infinities, and NaN where the input is 0.
  stem-shrinking.onnx   the input without its last frame: [batch, 4, 3072, 255], an answer smaller
                        than the question.
  stem-single.onnx      the input as it is, for a batch of exactly 1: running it on more chunks
                        makes the runtime throw.
"""

import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

WINDOW = 43844
HOP = 256
FRAMES = 172
INPUT = "serving_default_input_2:0"
OPSET = 17

# name, width (None: a rank-0 output), tag
MODELS = {
    "reordered.onnx": (FRAMES, [("contours", 264, 10), ("onsets", 88, 20), ("frames", 88, 30)]),
    "missing-contour.onnx": (FRAMES, [("onsets", 88, 20), ("frames", 88, 30)]),
    "row-marking.onnx": (FRAMES, [("StatefulPartitionedCall:2", 88, 20), ("StatefulPartitionedCall:1", 88, 30),
                                  ("StatefulPartitionedCall:0", 264, 10)]),
    "short-window.onnx": (20, [("StatefulPartitionedCall:2", 88, 20), ("StatefulPartitionedCall:1", 88, 30),
                               ("StatefulPartitionedCall:0", 264, 10)]),
    "extra-outputs.onnx": (FRAMES, [("a", 88, 20), ("b", 5, 40), ("c", None, 0), ("d", 264, 10),
                                    ("e", 88, 50), ("f", 88, 30)]),
}


def ints(name, values):
    return numpy_helper.from_array(np.array(values, np.int64), name)


def make_model(frames, outputs):
    inits = [ints("starts", [0]), ints("ends", [HOP * (frames - 1) + 1]), ints("axes", [1]), ints("steps", [HOP])]
    # [batch, 43844, 1] -> [batch, frames, 1]: input samples 0, 256, 512, ...
    nodes = [helper.make_node("Slice", [INPUT, "starts", "ends", "axes", "steps"], ["picked"], name="pick")]
    graph_outputs = []
    for name, width, tag in outputs:
        if width is None:
            nodes.append(helper.make_node("ReduceSum", [INPUT], [name], name=f"sum_{len(nodes)}", keepdims=0))
            graph_outputs.append(helper.make_tensor_value_info(name, TensorProto.FLOAT, []))
            continue
        row = f"row_{len(nodes)}"
        inits.append(numpy_helper.from_array((tag + np.arange(width) / 1000).astype(np.float32).reshape(1, 1, width), row))
        nodes.append(helper.make_node("Add", ["picked", row], [name], name=f"add_{len(nodes)}"))
        graph_outputs.append(helper.make_tensor_value_info(name, TensorProto.FLOAT, ["batch", frames, width]))
    graph = helper.make_graph(nodes, "test_model",
                              [helper.make_tensor_value_info(INPUT, TensorProto.FLOAT, ["batch", WINDOW, 1])],
                              graph_outputs, inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)],
                              producer_name="velko-make-test-models")
    onnx.checker.check_model(model, full_check=True)
    return model


STEM_SHAPE = ["batch", 4, 3072, 256]


def make_stem_model(kind):
    inits, nodes = [], []
    in_shape, out_shape = list(STEM_SHAPE), list(STEM_SHAPE)
    if kind == "identity":
        nodes.append(helper.make_node("Identity", ["input"], ["output"]))
    elif kind == "half":
        inits.append(numpy_helper.from_array(np.array(0.5, np.float32), "half"))
        nodes.append(helper.make_node("Mul", ["input", "half"], ["output"]))
    elif kind == "biased":
        inits.append(numpy_helper.from_array(np.array(1.0, np.float32), "one"))
        nodes.append(helper.make_node("Add", ["input", "one"], ["output"]))
    elif kind == "dividing":
        inits.append(numpy_helper.from_array(np.array(0.0, np.float32), "zero"))
        nodes.append(helper.make_node("Div", ["input", "zero"], ["output"]))
    elif kind == "shrinking":
        inits += [ints("starts", [0]), ints("ends", [255]), ints("axes", [3])]
        nodes.append(helper.make_node("Slice", ["input", "starts", "ends", "axes"], ["output"]))
        out_shape[3] = 255
    elif kind == "single":
        in_shape[0] = out_shape[0] = 1
        nodes.append(helper.make_node("Identity", ["input"], ["output"]))
    graph = helper.make_graph(nodes, f"stem_{kind}",
                              [helper.make_tensor_value_info("input", TensorProto.FLOAT, in_shape)],
                              [helper.make_tensor_value_info("output", TensorProto.FLOAT, out_shape)], inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)],
                              producer_name="velko-make-test-models")
    onnx.checker.check_model(model, full_check=True)
    return model


STEM_MODELS = ["identity", "half", "biased", "dividing", "shrinking", "single"]


def main(argv):
    if len(argv) != 2:
        print("usage: make-test-models.py OUTPUT_DIR", file=sys.stderr)
        return 2
    out_dir = argv[1]
    try:
        os.makedirs(out_dir, exist_ok=True)
        for file_name, (frames, outputs) in MODELS.items():
            path = os.path.join(out_dir, file_name)
            onnx.save(make_model(frames, outputs), path)
        for kind in STEM_MODELS:
            onnx.save(make_stem_model(kind), os.path.join(out_dir, f"stem-{kind}.onnx"))
    except OSError as e:
        print(f"make-test-models: error: {e}", file=sys.stderr)
        return 1
    print(f"make-test-models: wrote {len(MODELS) + len(STEM_MODELS)} models to {out_dir}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
