#!/usr/bin/python3
"""Writes a stand-in stem model for benchmarks: a convolutional U-Net with random weights and a stem
model's real input and output, float [batch, 4, 3072, 256], so the separation stage can be timed and
its memory measured without the real model (which is not ours to ship).

usage: make-stem-bench-model.py OUTPUT_FILE [--identity]

Three stride-2 levels down (32, 64, 128 and 256 channels), two 3x3 convolutions at the bottom, the
way back up with transposed convolutions and skip connections, and a 1x1 convolution to 4 channels:
about 47 GMAC per chunk and 1.7 million weights (the real model's cost is not known here; this
is of the order CPU separation takes). Prints its cost per chunk. With --identity, a model of the same
input and output that answers its input, which costs nothing: what a job holds besides the model's
own working memory.
"""

import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

SHAPE = ["batch", 4, 3072, 256]
OPSET = 17


class Builder:
    def __init__(self):
        self.nodes, self.inits = [], []
        self.random = np.random.default_rng(5)
        self.macs = 0
        self.count = 0

    def weight(self, shape, fan_in):
        self.count += 1
        name = f"w{self.count}"
        values = self.random.normal(0.0, np.sqrt(2.0 / fan_in), shape).astype(np.float32)
        self.inits.append(numpy_helper.from_array(values, name))
        return name

    def conv(self, x, cin, cout, kernel, stride, hw, relu=True, transpose=False):
        self.count += 1
        out = f"t{self.count}"
        if transpose:
            w = self.weight([cin, cout, kernel, kernel], cin * kernel * kernel)
            self.nodes.append(helper.make_node("ConvTranspose", [x, w], [out], kernel_shape=[kernel, kernel],
                                               strides=[stride, stride]))
            positions = hw[0] * hw[1]  # input positions, each spreading into kernel x kernel outputs
        else:
            w = self.weight([cout, cin, kernel, kernel], cin * kernel * kernel)
            pad = kernel // 2 if stride == 1 else 0
            self.nodes.append(helper.make_node("Conv", [x, w], [out], kernel_shape=[kernel, kernel],
                                               strides=[stride, stride], pads=[pad] * 4))
            positions = hw[0] * hw[1] // (stride * stride)
        self.macs += positions * cin * cout * kernel * kernel
        if not relu:
            return out
        self.count += 1
        activated = f"t{self.count}"
        self.nodes.append(helper.make_node("Relu", [out], [activated]))
        return activated

    def add(self, a, b):
        self.count += 1
        out = f"t{self.count}"
        self.nodes.append(helper.make_node("Add", [a, b], [out]))
        return out


def make_model():
    b = Builder()
    widths = [32, 64, 128, 256]
    hw = (3072, 256)
    x = b.conv("input", 4, widths[0], 3, 1, hw)
    skips = []
    for level in range(3):
        skips.append((x, hw))
        x = b.conv(x, widths[level], widths[level + 1], 2, 2, hw)
        hw = (hw[0] // 2, hw[1] // 2)
    x = b.conv(x, widths[3], widths[3], 3, 1, hw)
    x = b.conv(x, widths[3], widths[3], 3, 1, hw)
    for level in reversed(range(3)):
        x = b.conv(x, widths[level + 1], widths[level], 2, 2, hw, transpose=True)
        skip, hw = skips[level]
        x = b.add(x, skip)
        x = b.conv(x, widths[level], widths[level], 3, 1, hw)
    x = b.conv(x, widths[0], 4, 1, 1, hw, relu=False)
    b.nodes.append(helper.make_node("Identity", [x], ["output"]))

    graph = helper.make_graph(b.nodes, "stem_bench",
                              [helper.make_tensor_value_info("input", TensorProto.FLOAT, SHAPE)],
                              [helper.make_tensor_value_info("output", TensorProto.FLOAT, SHAPE)], b.inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)], producer_name="velko-make-stem-bench-model")
    onnx.checker.check_model(model)
    weights = sum(int(np.prod(i.dims)) for i in b.inits)
    return model, b.macs, weights


def make_identity():
    graph = helper.make_graph([helper.make_node("Identity", ["input"], ["output"])], "stem_identity",
                              [helper.make_tensor_value_info("input", TensorProto.FLOAT, SHAPE)],
                              [helper.make_tensor_value_info("output", TensorProto.FLOAT, SHAPE)])
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)], producer_name="velko-make-stem-bench-model"), 0, 0


def main(argv):
    if len(argv) not in (2, 3) or (len(argv) == 3 and argv[2] != "--identity"):
        print("usage: make-stem-bench-model.py OUTPUT_FILE [--identity]", file=sys.stderr)
        return 2
    model, macs, weights = make_identity() if len(argv) == 3 else make_model()
    onnx.save(model, argv[1])
    print(f"stand-in stem model: {macs / 1e9:.1f} GMAC per chunk, {weights / 1e6:.2f} million weights")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
