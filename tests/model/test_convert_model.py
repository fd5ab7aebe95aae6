#!/usr/bin/python3
"""Checks of tools/convert-model.py: the converted note model's interface, and bad input.

usage: test_convert_model.py [GRAPH_MODEL_DIR]   (default: the npm package's model folder)

Numerical agreement with TensorFlow.js is checked by parity.mjs; this covers what the converter
writes and how it refuses input it cannot handle.
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

import onnx

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
CONVERTER = os.path.join(ROOT, "tools", "convert-model.py")
GRAPH_DIR = os.path.join(ROOT, "node_modules", "@spotify", "basic-pitch", "model")


def run(*args):
    return subprocess.run([sys.executable, CONVERTER, *args], capture_output=True, text=True)


def dims(value_info):
    return [d.dim_value if d.HasField("dim_value") else d.dim_param for d in value_info.type.tensor_type.shape.dim]


class ConvertedModel(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp()
        cls.path = os.path.join(cls.tmp, "nmp.onnx")
        cls.result = run(os.path.join(GRAPH_DIR, "model.json"), cls.path)
        cls.model = onnx.load(cls.path) if cls.result.returncode == 0 else None

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp)

    def test_converts(self):
        self.assertEqual(self.result.returncode, 0, self.result.stderr)
        onnx.checker.check_model(self.model, full_check=True)

    def test_one_input_with_dynamic_batch(self):
        self.assertIsNotNone(self.model)
        inputs = [i for i in self.model.graph.input]
        self.assertEqual([i.name for i in inputs], ["serving_default_input_2:0"])
        self.assertEqual(inputs[0].type.tensor_type.elem_type, onnx.TensorProto.FLOAT)
        shape = dims(inputs[0])
        self.assertEqual(shape[1:], [43844, 1])
        self.assertIsInstance(shape[0], str)  # symbolic

    def test_outputs_in_order(self):
        self.assertIsNotNone(self.model)
        outputs = [(o.name, dims(o)[1:]) for o in self.model.graph.output]
        self.assertEqual(outputs, [("StatefulPartitionedCall:2", [172, 88]),
                                   ("StatefulPartitionedCall:1", [172, 88]),
                                   ("StatefulPartitionedCall:0", [172, 264])])
        for o in self.model.graph.output:
            self.assertIsInstance(dims(o)[0], str)

    def test_opset_and_weights(self):
        self.assertIsNotNone(self.model)
        opsets = {o.domain: o.version for o in self.model.opset_import}
        self.assertIn(opsets.get(""), range(13, 18))
        float_types = {t.data_type for t in self.model.graph.initializer if t.data_type != onnx.TensorProto.INT64}
        self.assertEqual(float_types, {onnx.TensorProto.FLOAT})
        size = os.path.getsize(self.path)
        print(f"\n  converted model: {size} bytes, {len(self.model.graph.node)} nodes", file=sys.stderr)
        self.assertLess(size, 400_000)


class BadInput(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp()
        self.out = os.path.join(self.tmp, "out.onnx")

    def tearDown(self):
        shutil.rmtree(self.tmp)

    def write(self, name, text):
        path = os.path.join(self.tmp, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)
        return path

    def graph_copy(self, folder, edit=None, shard_bytes=None):
        """A copy of the graph model in tmp/folder, optionally with its JSON edited or shard cut."""
        with open(os.path.join(GRAPH_DIR, "model.json")) as f:
            model = json.load(f)
        if edit:
            edit(model)
        path = self.write(os.path.join(folder, "model.json"), json.dumps(model))
        if shard_bytes != 0:
            with open(os.path.join(GRAPH_DIR, "group1-shard1of1.bin"), "rb") as f:
                data = f.read()
            with open(os.path.join(self.tmp, folder, "group1-shard1of1.bin"), "wb") as f:
                f.write(data if shard_bytes is None else data[:shard_bytes])
        return path

    def expect_error(self, args, *fragments):
        result = run(*args)
        self.assertNotEqual(result.returncode, 0)
        self.assertIn("convert-model: error:", result.stderr)
        for fragment in fragments:
            self.assertIn(fragment, result.stderr)
        self.assertFalse(os.path.exists(self.out), "no output is written on failure")
        return result

    def test_missing_file(self):
        self.expect_error([os.path.join(self.tmp, "none.json"), self.out], "cannot read", "none.json")

    def test_not_json(self):
        self.expect_error([self.write("m.json", "not json at all"), self.out], "is not JSON")

    def test_empty_file(self):
        self.expect_error([self.write("m.json", ""), self.out], "is not JSON")

    def test_layers_model(self):
        path = self.write("m.json", json.dumps({"format": "layers-model",
                                                "modelTopology": {"class_name": "Sequential"}}))
        self.expect_error([path, self.out], "layers model")

    def test_not_a_graph_model(self):
        self.expect_error([self.write("m.json", json.dumps({"weightsManifest": []})), self.out],
                          "not a TensorFlow.js graph model")
        self.expect_error([self.write("n.json", "[1, 2, 3]"), self.out], "not a TensorFlow.js model")

    def test_missing_shard(self):
        self.expect_error([self.graph_copy("g", shard_bytes=0), self.out], "missing weight shard",
                          "group1-shard1of1.bin")

    def test_truncated_shard(self):
        self.expect_error([self.graph_copy("g", shard_bytes=1000), self.out], "weight data ends early")

    def test_oversized_shard(self):
        path = self.graph_copy("g")
        with open(os.path.join(self.tmp, "g", "group1-shard1of1.bin"), "ab") as f:
            f.write(b"\0" * 8)
        self.expect_error([path, self.out], "the manifest describes")

    def test_unsupported_op(self):
        def edit(model):
            for node in model["modelTopology"]["node"]:
                if node["op"] == "Sigmoid":
                    node["op"] = "Softplus"
                    return
        self.expect_error([self.graph_copy("g", edit), self.out], "unsupported op Softplus")

    def test_unsupported_fused_activation(self):
        def edit(model):
            for node in model["modelTopology"]["node"]:
                if node["op"] == "_FusedConv2D":
                    node["attr"]["fused_ops"] = {"list": {"s": ["Qmlhc0FkZA==", "UHJlbHU="]}}  # BiasAdd, Prelu
                    return
        self.expect_error([self.graph_copy("g", edit), self.out], "fused ops", "Prelu")

    def test_unknown_dimension_besides_batch(self):
        def edit(model):
            for node in model["modelTopology"]["node"]:
                if node["op"] == "Placeholder":
                    node["attr"]["shape"]["shape"]["dim"][1]["size"] = "-1"
        self.expect_error([self.graph_copy("g", edit), self.out], "only the batch dimension may be unknown")

    def test_missing_output_node(self):
        self.expect_error([self.graph_copy("g"), self.out, "--output", "NoSuchNode=x"],
                          "no output node 'NoSuchNode'")

    def test_dangling_input(self):
        def edit(model):
            for node in model["modelTopology"]["node"]:
                if node["op"] == "Log":
                    node["input"] = ["does/not/exist"]
        self.expect_error([self.graph_copy("g", edit), self.out], "does/not/exist")

    def test_unwritable_output(self):
        blocker = self.write("file", "")
        result = run(self.graph_copy("g"), os.path.join(blocker, "out.onnx"))
        self.assertNotEqual(result.returncode, 0)
        self.assertIn("cannot write", result.stderr)


if __name__ == "__main__":
    if len(sys.argv) > 1 and not sys.argv[1].startswith("-"):
        GRAPH_DIR = sys.argv.pop(1)
    unittest.main(verbosity=2)
