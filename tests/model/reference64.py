#!/usr/bin/python3
"""Measures ONNX Runtime and TensorFlow.js against a float64 evaluation of the note model.

usage: reference64.py MODEL.onnx DUMP_DIR

DUMP_DIR is written by `node tests/model/parity.mjs MODEL.onnx --dump DUMP_DIR`: the test windows
and both engines' float32 outputs. This script evaluates MODEL.onnx in float64 with numpy (the
operators the converter emits) on the same windows and prints, per window and output, the largest
absolute difference of each engine from the float64 result and from each other. It shows how much
of the engines' disagreement is float32 rounding in either of them. Diagnostic only: prints
figures, checks nothing.
"""

import json
import os
import sys

import numpy as np
import onnx
from onnx import helper, numpy_helper


def conv(x, w, bias, attrs):
    spatial = w.ndim - 2
    pads = attrs.get("pads", [0] * 2 * spatial)
    strides = attrs.get("strides", [1] * spatial)
    if attrs.get("group", 1) != 1 or any(d != 1 for d in attrs.get("dilations", [1] * spatial)):
        raise SystemExit("reference64: grouped or dilated convolution is not supported")
    x = np.pad(x, [(0, 0), (0, 0)] + [(pads[i], pads[i + spatial]) for i in range(spatial)])
    out_sizes = [(x.shape[2 + i] - w.shape[2 + i]) // strides[i] + 1 for i in range(spatial)]
    y = np.zeros((x.shape[0], w.shape[0], *out_sizes))
    for taps in np.ndindex(*w.shape[2:]):
        window = tuple(slice(t, t + s * (n - 1) + 1, s) for t, s, n in zip(taps, strides, out_sizes))
        y += np.einsum("bc...,oc->bo...", x[(slice(None), slice(None)) + window], w[(slice(None), slice(None)) + taps])
    if bias is not None:
        y += bias.reshape((1, -1) + (1,) * spatial)
    return y


def evaluate(model, x):
    values = {t.name: numpy_helper.to_array(t) for t in model.graph.initializer}
    values = {k: v.astype(np.float64) if v.dtype == np.float32 else v for k, v in values.items()}
    values[model.graph.input[0].name] = x.astype(np.float64)
    for n in model.graph.node:
        a = {at.name: helper.get_attribute_value(at) for at in n.attribute}
        i = [values[name] if name else None for name in n.input]
        ints = lambda v: [int(e) for e in np.ravel(v)]
        t = n.op_type
        if t == "Conv":
            r = conv(i[0], i[1], i[2] if len(i) > 2 else None, a)
        elif t == "Unsqueeze":
            r = np.expand_dims(i[0], tuple(ints(i[1])))
        elif t == "Squeeze":
            r = np.squeeze(i[0], tuple(ints(i[1])))
        elif t == "Pad":
            p = ints(i[1])
            half = len(p) // 2
            mode = a.get("mode", b"constant")
            mode = mode.decode() if isinstance(mode, bytes) else mode
            value = float(i[2]) if len(i) > 2 and i[2] is not None else 0.0
            widths = [(p[k], p[k + half]) for k in range(half)]
            r = np.pad(i[0], widths, mode="reflect") if mode == "reflect" else np.pad(i[0], widths, constant_values=value)
        elif t == "Slice":
            index = [slice(None)] * i[0].ndim
            steps = ints(i[4]) if len(i) > 4 else [1] * len(ints(i[1]))
            for s, e, axis, step in zip(ints(i[1]), ints(i[2]), ints(i[3]), steps):
                index[axis] = slice(s, e, step)
            r = i[0][tuple(index)]
        elif t == "Concat":
            r = np.concatenate(i, a["axis"])
        elif t == "Transpose":
            r = np.transpose(i[0], a["perm"])
        elif t == "Reshape":
            shape = [i[0].shape[k] if v == 0 else v for k, v in enumerate(ints(i[1]))]
            r = i[0].reshape(shape)
        elif t == "Tile":
            r = np.tile(i[0], ints(i[1]))
        elif t in ("ReduceSum", "ReduceMin", "ReduceMax", "ReduceMean"):
            axes = tuple(ints(i[1])) if t == "ReduceSum" else tuple(a["axes"])
            fn = {"ReduceSum": np.sum, "ReduceMin": np.min, "ReduceMax": np.max, "ReduceMean": np.mean}[t]
            r = fn(i[0], axis=axes, keepdims=bool(a.get("keepdims", 1)))
        elif t == "Div":
            with np.errstate(divide="ignore", invalid="ignore"):
                r = i[0] / i[1]
        else:
            unary = {"Neg": np.negative, "Sqrt": np.sqrt, "Log": np.log, "Exp": np.exp, "Abs": np.abs,
                     "Tanh": np.tanh, "Relu": lambda v: np.maximum(v, 0), "Identity": lambda v: v,
                     "Sigmoid": lambda v: 1 / (1 + np.exp(-v)), "Reciprocal": lambda v: 1 / v}
            binary = {"Mul": np.multiply, "Add": np.add, "Sub": np.subtract, "Equal": np.equal,
                      "Max": np.maximum, "Min": np.minimum}
            if t in unary:
                r = unary[t](i[0])
            elif t in binary:
                r = binary[t](i[0], i[1])
            elif t == "Where":
                r = np.where(i[0], i[1], i[2])
            else:
                raise SystemExit(f"reference64: operator {t} is not supported")
        values[n.output[0]] = r
    return values


def main(argv):
    if len(argv) != 3:
        print(__doc__.split("\n\n")[1], file=sys.stderr)
        return 2
    model = onnx.load(argv[1])
    folder = argv[2]
    with open(os.path.join(folder, "windows.json")) as f:
        meta = json.load(f)
    print("window             output     |ORT-f64|   |TFjs-f64|  |ORT-TFjs|")
    for w in meta["windows"]:
        x = np.fromfile(os.path.join(folder, f"{w['slug']}.input.f32"), np.float32).reshape(1, meta["window"], 1)
        values = evaluate(model, x)
        for o in w["outputs"]:
            exact = values[o["name"]]
            ort = np.fromfile(os.path.join(folder, f"{w['slug']}.onnx.{o['what']}.f32"), np.float32).reshape(o["shape"])
            tfjs = np.fromfile(os.path.join(folder, f"{w['slug']}.tfjs.{o['what']}.f32"), np.float32).reshape(o["shape"])
            print(f"{w['label']:<18} {o['what']:<10} {np.abs(ort - exact).max():10.3e}  {np.abs(tfjs - exact).max():10.3e}"
                  f"  {np.abs(ort - tfjs).max():10.3e}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
