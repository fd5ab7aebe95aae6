#!/usr/bin/python3
"""Converts the note model, a TensorFlow.js graph model (model.json + weight shards), into ONNX.

usage: convert-model.py [options] MODEL_JSON OUTPUT_ONNX

The graph is walked once in dependency order. Every tensor is one of
  - a constant (numpy array), folded on the spot,
  - a shape vector (numpy object array) in which the batch size appears as the BATCH marker;
    shape arithmetic on those is folded too, so Reshape targets become constants,
  - a runtime tensor (class Dyn) with its logical TensorFlow shape (None for the batch size)
    and the permutation that maps it onto its physical ONNX layout.

Transposes are not emitted as they come: they only change a runtime tensor's permutation.
Convolutions run on NCHW; elementwise ops, slices, pads, concatenations and reductions work
on whatever layout their input already has, so a physical Transpose appears only where two
layouts really meet (or a Reshape needs TensorFlow's memory order).

Afterwards, on the ONNX nodes: one-row 2-D convolutions become 1-D convolutions, repeated
subgraphs are computed once, one-channel decimating filters run as polyphase matrix products
(see polyphase_downsampling), a convolution over a concatenation the runtime cannot block runs
as one convolution per part (see split_concatenated_input), and 2-D convolutions with few output
channels compute their output in phases (see split_into_phases). Weights that occur more than
once are stored once.

Only the batch dimension may be unknown: the window length is fixed by the input's shape.
"""

import argparse
import base64
import json
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = 17

# The graph's placeholder and outputs, and the names the converted model gives them.
# Output order is the order in the ONNX model.
DEFAULT_INPUTS = [("input_2", "serving_default_input_2:0")]
DEFAULT_OUTPUTS = [
    ("Identity_2", "StatefulPartitionedCall:2"),  # onsets   [batch, 172, 88]
    ("Identity_1", "StatefulPartitionedCall:1"),  # frames   [batch, 172, 88]
    ("Identity", "StatefulPartitionedCall:0"),    # contours [batch, 172, 264]
]


class ConversionError(Exception):
    pass


class _Batch:
    """The unknown batch size inside a folded shape vector."""

    def __repr__(self):
        return "batch"

    def _fail(self, *_):
        raise ConversionError("arithmetic on the batch size is not supported")

    __add__ = __radd__ = __sub__ = __rsub__ = __mul__ = __rmul__ = _fail
    __floordiv__ = __truediv__ = __neg__ = __lt__ = __gt__ = __le__ = __ge__ = _fail


BATCH = _Batch()


def is_symbolic(a):
    return isinstance(a, np.ndarray) and a.dtype == object


class Dyn:
    """A runtime tensor: ONNX name, logical (TensorFlow) shape, physical permutation.

    physical = np.transpose(logical, perm), i.e. physical axis i is logical axis perm[i].
    """

    def __init__(self, name, shape, perm=None, dtype=np.float32):
        self.name = name
        self.shape = tuple(shape)
        self.perm = tuple(perm) if perm is not None else tuple(range(len(shape)))
        self.dtype = np.dtype(dtype)

    @property
    def rank(self):
        return len(self.shape)

    @property
    def phys_shape(self):
        return tuple(self.shape[p] for p in self.perm)

    def phys_axis(self, logical_axis):
        return self.perm.index(logical_axis)


def inverse(perm):
    inv = [0] * len(perm)
    for i, p in enumerate(perm):
        inv[p] = i
    return tuple(inv)


def onnx_dims(shape):
    return [d if d is not None else "batch" for d in shape]


# --------------------------------------------------------------------------------------------
# Reading the graph model


DTYPES = {"float32": np.float32, "int32": np.int32, "bool": np.bool_}
TF_DTYPES = {"DT_FLOAT": np.float32, "DT_INT32": np.int32, "DT_BOOL": np.bool_, "DT_INT64": np.int64}


def load_graph_model(path):
    try:
        with open(path, "rb") as f:
            raw = f.read()
    except OSError as e:
        raise ConversionError(f"cannot read {path}: {e.strerror}")
    try:
        model = json.loads(raw)
    except (ValueError, UnicodeDecodeError) as e:
        raise ConversionError(f"{path} is not JSON: {e}")
    if not isinstance(model, dict):
        raise ConversionError(f"{path} is not a TensorFlow.js model (top level is not an object)")
    fmt = model.get("format")
    topology = model.get("modelTopology")
    if fmt == "layers-model" or (isinstance(topology, dict) and "class_name" in topology):
        raise ConversionError(f"{path} is a layers model; only graph models are supported")
    if not isinstance(topology, dict) or not isinstance(topology.get("node"), list):
        raise ConversionError(f"{path} is not a TensorFlow.js graph model (no modelTopology.node list)")
    if topology.get("library", {}).get("function"):
        raise ConversionError(f"{path} uses graph functions (control flow), which are not supported")
    weights = load_weights(model.get("weightsManifest") or [], os.path.dirname(os.path.abspath(path)))
    return model, topology["node"], weights


def load_weights(manifest, folder):
    weights = {}
    for group in manifest:
        data = bytearray()
        for shard in group.get("paths", []):
            shard_path = os.path.join(folder, shard)
            try:
                with open(shard_path, "rb") as f:
                    data += f.read()
            except OSError as e:
                raise ConversionError(f"missing weight shard {shard_path}: {e.strerror}")
        offset = 0
        for entry in group.get("weights", []):
            name, shape, dtype = entry["name"], [int(d) for d in entry["shape"]], entry["dtype"]
            count = int(np.prod(shape)) if shape else 1
            quant = entry.get("quantization")
            if quant:
                qtype = {"uint8": np.uint8, "uint16": np.uint16, "float16": np.float16}.get(quant.get("dtype"))
                if qtype is None:
                    raise ConversionError(f"weight {name}: unsupported quantization {quant.get('dtype')}")
                size = count * np.dtype(qtype).itemsize
                stored = np.frombuffer(bytes(data[offset:offset + size]), qtype) if offset + size <= len(data) else None
                if stored is not None:
                    if qtype == np.float16:
                        values = stored.astype(np.float32)
                    else:
                        values = stored.astype(np.float32) * np.float32(quant["scale"]) + np.float32(quant["min"])
                    values = values.astype(DTYPES.get(dtype, np.float32))
            else:
                if dtype not in DTYPES:
                    raise ConversionError(f"weight {name}: unsupported dtype {dtype}")
                size = count * np.dtype(DTYPES[dtype]).itemsize
                stored = np.frombuffer(bytes(data[offset:offset + size]), DTYPES[dtype]) if offset + size <= len(data) else None
                values = stored
            if stored is None:
                raise ConversionError(
                    f"weight data ends early: {name} needs bytes {offset}..{offset + size} of {len(data)}"
                    f" in {', '.join(group.get('paths', []))}")
            weights[name] = values.reshape(shape).copy()
            offset += size
        if offset != len(data):
            raise ConversionError(
                f"weight shards {', '.join(group.get('paths', []))} hold {len(data)} bytes, the manifest describes {offset}")
    return weights


def attr(node, key, default=None):
    a = node.get("attr", {}).get(key)
    if a is None:
        return default
    if "list" in a:
        lst = a["list"]
        if "i" in lst:
            return [int(v) for v in lst["i"]]
        if "s" in lst:
            return [base64.b64decode(v).decode() for v in lst["s"]]
        if "f" in lst:
            return [float(v) for v in lst["f"]]
        return []
    if "i" in a:
        return int(a["i"])
    if "s" in a:
        return base64.b64decode(a["s"]).decode()
    if "f" in a:
        return float(a["f"])
    if "b" in a:
        return bool(a["b"])
    if "type" in a:
        return a["type"]
    if "shape" in a:
        return a["shape"]
    if "tensor" in a:
        return a["tensor"]
    return default


def const_from_attr(node):
    t = attr(node, "value")
    if not isinstance(t, dict):
        return None
    dtype = TF_DTYPES.get(t.get("dtype"))
    if dtype is None:
        raise ConversionError(f"constant {node['name']}: unsupported dtype {t.get('dtype')}")
    shape = [int(d.get("size", 0)) for d in t.get("tensorShape", {}).get("dim", [])]
    if "tensorContent" in t:
        values = np.frombuffer(base64.b64decode(t["tensorContent"]), dtype)
    else:
        vals = t.get("floatVal") or t.get("intVal") or t.get("int64Val") or t.get("boolVal") or []
        values = np.array(vals, dtype)
    count = int(np.prod(shape)) if shape else 1
    if values.size == 1 and count != 1:
        values = np.full(count, values[0], dtype)
    if values.size != count:
        raise ConversionError(f"constant {node['name']}: {values.size} values for shape {shape}")
    return values.reshape(shape).copy()


# --------------------------------------------------------------------------------------------
def node_emitter(builder, base, emit):
    """An op(op_type, inputs, suffix, output=None, **attrs) that appends a node named after `base`
    to `emit` and answers its output: a fresh name, or `output` when given."""
    def op(op_type, inputs, suffix, output=None, **attrs):
        name = builder.unique(base + "/" + suffix)
        emit.append(helper.make_node(op_type, inputs, [output or name], name=name, **attrs))
        return output or name
    return op


def onnx_attributes(n):
    return {x.name: helper.get_attribute_value(x) for x in n.attribute}


def constant_kernel_conv(n, inits):
    """(attributes, kernel) of a Conv whose kernel is a stored constant; (None, None) otherwise."""
    if n.op_type != "Conv" or n.input[1] not in inits:
        return None, None
    return onnx_attributes(n), numpy_helper.to_array(inits[n.input[1]])


# Filters the runtime computes at once, and how much faster (per multiply-add) it runs with 1, 2, 3
# or 4 blocks of them when the input has fewer channels than a block and is read in NCHW order,
# as measured on AVX-512 (one thread). With a blocked input, more blocks measured no faster.
FILTER_BLOCK = 16
NCHW_INPUT_BLOCK_SPEED = {1: 1.0, 2: 1.5, 3: 1.9, 4: 2.3}


def phase_plan(count, inputs, kh, kw, height, width):
    """(fh, fw): the phases along rows and columns with the least estimated time, (1, 1) for none.
    `count` (the output channels) is at most a block.

    Phase (ph, pw) computes output rows fh i + ph and columns fw j + pw with a kernel fh - 1 rows
    and fw - 1 columns larger than the original, so the multiply-adds per output grow by
    (kh + fh - 1)(kw + fw - 1) / (kh kw), while the count fh fw of filters fills the runtime's
    blocks of 16 (padded up when short) that it computes in any case.
    """
    def divisors(n):
        return [d for d in range(1, n + 1) if n % d == 0]

    def estimated_time(fh, fw):
        filters = count * fh * fw
        blocks = -(-filters // FILTER_BLOCK)
        speed = NCHW_INPUT_BLOCK_SPEED[blocks] if inputs < FILTER_BLOCK else 1.0
        return (kh + fh - 1) * (kw + fw - 1) * blocks * FILTER_BLOCK / (fh * fw * speed)

    limit = FILTER_BLOCK * max(NCHW_INPUT_BLOCK_SPEED) if inputs < FILTER_BLOCK else FILTER_BLOCK
    plans = [(fh, fw) for fh in divisors(height) for fw in divisors(width) if count * fh * fw <= limit]
    # Fewer filters win a tie: less padding to interleave and a smaller kernel to build.
    return min(plans, key=lambda p: (estimated_time(*p), p[0] * p[1]))


def blocked_input(inputs):
    """Whether the runtime runs a Conv with this many input channels in its blocked layout: it
    reads fewer channels than a block in NCHW order, a multiple of the block blocked, and leaves
    any other count to its general (unfolded matrix product) path."""
    return inputs < FILTER_BLOCK or inputs % FILTER_BLOCK == 0


def split_concatenated_input(nodes, builder, shapes):
    """A Conv over a channel Concat whose channel count the runtime cannot block becomes a sum of
    Convs, one per part of the Concat, each with its own slice of the kernel (and the bias on the
    first), so that each part runs in the blocked layout (see blocked_input). The sum is the same
    up to the order of the additions."""
    inits = {t.name: t for t in builder.initializers}
    producer = {o: n for n in nodes for o in n.output}
    out_nodes = []
    for n in nodes:
        a, w = constant_kernel_conv(n, inits)
        source = producer.get(n.input[0]) if w is not None else None
        parts = list(source.input) if source is not None and source.op_type == "Concat" else []
        widths = [(shapes.get(x) or [None, None])[1] for x in parts]
        if (w is None or w.ndim != 4 or a.get("group", 1) != 1 or blocked_input(w.shape[1]) or not parts
                or onnx_attributes(source).get("axis") not in (1, -3) or None in widths or sum(widths) != w.shape[1]
                or not all(blocked_input(c) for c in widths)):
            out_nodes.append(n)
            continue

        base = n.name or n.output[0]
        op = node_emitter(builder, base, out_nodes)
        convs, start = [], 0
        for i, (part, c) in enumerate(zip(parts, widths)):
            inputs = [part, builder.const(np.ascontiguousarray(w[:, start:start + c]), f"{base}/kernel_part_{i}")]
            if i == 0 and len(n.input) > 2 and n.input[2]:
                inputs.append(n.input[2])
            convs.append(op("Conv", inputs, f"part_{i}", **a))
            start += c
        op("Sum", convs, "sum", output=n.output[0])
    return out_nodes


def split_into_phases(nodes, builder, shapes):
    """A 2-D Conv with few output channels computes its output in fh x fw phases at stride (fh, fw).

    ONNX Runtime runs 2-D convolutions in a blocked layout of 16 filters, so a Conv with fewer
    output channels computes mostly padding. Output channel (ph fw + pw) C + c computes rows
    fh i + ph and columns fw j + pw of channel c: its kernel is the original one shifted by ph
    rows and pw columns inside a kernel fh - 1 rows and fw - 1 columns larger (the extra taps are
    zeros, which add exactly nothing), run at stride (fh, fw); phase_plan chooses fh and fw. The
    phases are then interleaved back into [batch, C, H, W] by a Reshape, a Transpose and a
    Reshape. The larger kernel is built inside the graph from the original taps (constant
    subgraph, folded when the session loads), so the file keeps only the taps.
    """
    inits = {t.name: t for t in builder.initializers}
    b = builder
    out_nodes = []
    for n in nodes:
        a, w = constant_kernel_conv(n, inits)
        y_shape = shapes.get(n.output[0])
        if (w is None or w.ndim != 4 or a.get("group", 1) != 1 or a.get("strides", [1, 1]) != [1, 1]
                or a.get("dilations", [1, 1]) != [1, 1] or not y_shape or len(y_shape) != 4
                or None in y_shape[1:] or w.shape[0] * 2 > FILTER_BLOCK or not blocked_input(w.shape[1])):
            out_nodes.append(n)
            continue
        count, inputs, kh, kw = w.shape
        height, width = y_shape[2], y_shape[3]
        fh, fw = phase_plan(count, inputs, kh, kw, height, width)
        bias = None
        if len(n.input) > 2 and n.input[2]:
            bias = numpy_helper.to_array(inits[n.input[2]]) if n.input[2] in inits else None
            if bias is None:
                fh = fw = 1
        if fh * fw == 1:
            out_nodes.append(n)
            continue

        base = n.name or n.output[0]
        emit = []
        op = node_emitter(b, base, emit)

        # Phase (ph, pw)'s kernel: the taps with ph rows and pw columns of zeros before them.
        shifted = [op("Pad", [n.input[1], b.ints([0, 0, ph, pw, 0, 0, fh - 1 - ph, fw - 1 - pw])], f"phase_kernel_{ph}_{pw}")
                   for ph in range(fh) for pw in range(fw)]
        kernel = op("Concat", shifted, "phase_kernel", axis=0)
        conv_inputs = [n.input[0], kernel]
        if bias is not None:
            conv_inputs.append(b.const(np.tile(bias, fh * fw), base + "/phase_bias"))
        y = op("Conv", conv_inputs, "phases", kernel_shape=[kh + fh - 1, kw + fw - 1], strides=[fh, fw],
               pads=a.get("pads", [0, 0, 0, 0]), dilations=[1, 1], group=1)
        # [batch, fh, fw, C, H / fh, W / fw] to [batch, C, H / fh, fh, W / fw, fw], leaving out
        # the axes of size 1: the runtime moves a single axis far faster than a general permutation.
        split = [0, fh, fw, count, height // fh, width // fw]
        order = [0, 3, 4, 1, 5, 2]
        kept = [axis for axis in range(6) if axis == 0 or split[axis] != 1]
        y = op("Reshape", [y, b.ints([split[axis] for axis in kept])], "phase_split")
        y = op("Transpose", [y], "phase_last", perm=[kept.index(axis) for axis in order if axis in kept])
        op("Reshape", [y, b.ints([0, count, height, width])], "interleaved", output=n.output[0])
        out_nodes.extend(emit)
    return out_nodes


# Writing ONNX


class Builder:
    def __init__(self):
        self.nodes = []
        self.initializers = []
        self._by_content = {}
        self._names = set()

    def unique(self, base):
        base = base.replace("StatefulPartitionedCall/", "").replace("model_1/", "")
        name, k = base, 1
        while name in self._names:
            name, k = f"{base}_{k}", k + 1
        self._names.add(name)
        return name

    def const(self, array, base="const"):
        array = np.ascontiguousarray(array)
        key = (array.dtype.str, array.shape, array.tobytes())
        if key not in self._by_content:
            name = self.unique(base)
            self.initializers.append(numpy_helper.from_array(array, name))
            self._by_content[key] = name
        return self._by_content[key]

    def ints(self, values):
        return self.const(np.array(values, np.int64), "i64_" + "_".join(str(v) for v in values)[:40])

    def op(self, op_type, inputs, base, **attrs):
        out = self.unique(base)
        self.nodes.append(helper.make_node(op_type, list(inputs), [out], name=out, **attrs))
        return out


# --------------------------------------------------------------------------------------------
# The converter


class Converter:
    def __init__(self, nodes, weights, inputs, outputs, polyphase=True, phases=True, split_concat=True):
        self.polyphase = polyphase
        self.phases = phases
        self.split_concat = split_concat
        self.tf_nodes = {n["name"]: n for n in nodes}
        self.weights = weights
        self.input_names = dict(inputs)
        self.output_names = outputs
        self.b = Builder()
        self.values = {}
        self.consumers = {}
        for n in nodes:
            for i in n.get("input", []):
                if not i.startswith("^"):
                    self.consumers.setdefault(i.split(":")[0], []).append(n)

    # ---- graph walk

    def order(self):
        for tf_name, _ in self.output_names:
            if tf_name not in self.tf_nodes:
                raise ConversionError(f"the graph has no output node '{tf_name}'")
        order, state = [], {}
        for tf_name, _ in self.output_names:
            stack = [(tf_name, False)]
            while stack:
                name, done = stack.pop()
                if done:
                    state[name] = 2
                    order.append(name)
                    continue
                if state.get(name) == 2:
                    continue
                if state.get(name) == 1:
                    raise ConversionError(f"the graph has a cycle through '{name}'")
                if name not in self.tf_nodes:
                    raise ConversionError(f"node input '{name}' does not exist in the graph")
                state[name] = 1
                stack.append((name, True))
                for i in self.tf_nodes[name].get("input", []):
                    if not i.startswith("^"):
                        dep = i.split(":")[0]
                        if state.get(dep) != 2:
                            stack.append((dep, False))
        return order

    def convert(self):
        for name in self.order():
            node = self.tf_nodes[name]
            op = node["op"]
            handler = getattr(self, "op_" + op.lstrip("_"), None)
            if handler is None:
                raise ConversionError(f"unsupported op {op} (node {name})")
            inputs = []
            for i in node.get("input", []):
                if i.startswith("^"):
                    continue
                src, _, index = i.partition(":")
                if index not in ("", "0"):
                    raise ConversionError(f"node {name}: output {index} of {src} is not supported")
                inputs.append(self.values[src])
            try:
                self.values[name] = handler(node, *inputs)
            except ConversionError as e:
                if str(e).startswith("node "):
                    raise
                raise ConversionError(f"node {name} ({op}): {e}")
            except (TypeError, ValueError, IndexError) as e:
                raise ConversionError(f"node {name} ({op}): cannot convert: {e}")
        return self.finish()

    def finish(self):
        graph_inputs = []
        for tf_name, onnx_name in self.input_names.items():
            v = self.values.get(tf_name)
            if v is None:
                continue
            graph_inputs.append(helper.make_tensor_value_info(onnx_name, TensorProto.FLOAT, onnx_dims(v.shape)))
        graph_outputs, renames = [], {}
        for tf_name, onnx_name in self.output_names:
            v = self.values[tf_name]
            if not isinstance(v, Dyn):
                raise ConversionError(f"output {tf_name} does not depend on the input")
            v = self.materialize(v, tuple(range(v.rank)))
            if v.name in renames or v.name in self.input_names.values():
                v = Dyn(self.b.op("Identity", [v.name], tf_name), v.shape)
            renames[v.name] = onnx_name
            elem = helper.np_dtype_to_tensor_dtype(v.dtype) if hasattr(helper, "np_dtype_to_tensor_dtype") \
                else onnx.mapping.NP_TYPE_TO_TENSOR_TYPE[v.dtype]
            graph_outputs.append(helper.make_tensor_value_info(onnx_name, elem, onnx_dims(v.shape)))
        for n in self.b.nodes:
            n.input[:] = [renames.get(x, x) for x in n.input]
            n.output[:] = [renames.get(x, x) for x in n.output]
            if n.name in renames:
                n.name = renames[n.name]
        def build(nodes):
            used = {x for n in nodes for x in n.input}
            inits = [t for t in self.b.initializers if t.name in used]
            graph = helper.make_graph(nodes, "note_model", graph_inputs, graph_outputs, inits)
            return helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)],
                                     producer_name="velko-convert-model")

        outputs = [o.name for o in graph_outputs]
        nodes = conv2d_to_conv1d(self.b.nodes, self.b.initializers)
        nodes = remove_dead(eliminate_common_subexpressions(nodes, outputs), outputs)
        if self.polyphase:
            shapes = inferred_shapes(build(nodes))
            nodes = polyphase_downsampling(nodes, self.b, shapes)
            nodes = remove_dead(eliminate_common_subexpressions(nodes, outputs), outputs)
        if self.split_concat:
            nodes = split_concatenated_input(nodes, self.b, inferred_shapes(build(nodes)))
            nodes = remove_dead(nodes, outputs)
        if self.phases:
            nodes = split_into_phases(nodes, self.b, inferred_shapes(build(nodes)))
        return build(nodes)

    # ---- layout helpers

    def materialize(self, v, perm):
        """Returns v with physical layout `perm` (a Reshape when only size-1 axes move)."""
        perm = tuple(perm)
        if v.perm == perm:
            return v
        new_phys = tuple(v.shape[p] for p in perm)
        moving = [p for p in v.perm if v.shape[p] != 1]
        if moving == [p for p in perm if v.shape[p] != 1]:
            if new_phys == v.phys_shape:
                return Dyn(v.name, v.shape, perm, v.dtype)
            return Dyn(self.reshape_phys(v, new_phys), v.shape, perm, v.dtype)
        # phys_new axis i = logical perm[i] = phys_old axis inv_old[perm[i]]
        inv_old = inverse(v.perm)
        onnx_perm = [inv_old[p] for p in perm]
        return Dyn(self.b.op("Transpose", [v.name], "transpose", perm=onnx_perm), v.shape, perm, v.dtype)

    def reshape_phys(self, v, new_phys):
        """Reshape of v's physical tensor to new_phys (None = the batch dimension)."""
        old = v.phys_shape
        if sum(d is None for d in new_phys) > 1:
            raise ConversionError("more than one unknown dimension")
        target = []
        for i, d in enumerate(new_phys):
            if d is None:
                target.append(0 if i < len(old) and old[i] is None else -1)
            else:
                target.append(d)
        return self.b.op("Reshape", [v.name, self.b.ints(target)], "reshape")

    def squeeze(self, v, axes):
        axes = sorted(set(a % v.rank for a in axes))
        if not axes:
            return v
        phys = sorted(v.phys_axis(a) for a in axes)
        name = self.b.op("Squeeze", [v.name, self.b.ints(phys)], "squeeze")
        perm = [p - sum(a < p for a in axes) for p in v.perm if p not in axes]
        shape = [d for i, d in enumerate(v.shape) if i not in axes]
        return Dyn(name, shape, perm, v.dtype)

    def unsqueeze(self, v, new_axes, prefer_conv=False):
        """Inserts size-1 logical axes (numbered in the result) wherever they cost nothing."""
        out_rank = v.rank + len(new_axes)
        new_axes = sorted(a % out_rank for a in new_axes)
        old_to_new = [i for i in range(out_rank) if i not in new_axes]
        perm = [old_to_new[p] for p in v.perm]
        shape = [1] * out_rank
        for j, d in enumerate(v.shape):
            shape[old_to_new[j]] = d
        for a in new_axes:
            candidates = []
            for pos in range(len(perm) + 1):
                candidates.append(perm[:pos] + [a] + perm[pos:])
            choice = None
            if prefer_conv and out_rank == 4 and len(new_axes) == 1:
                for pos, c in enumerate(candidates):
                    if tuple(c) == NCHW:
                        choice = pos
            if choice is None:
                # right after the logical axis before it, so the layout keeps its order
                choice = perm.index(a - 1) + 1 if a - 1 in perm else 0
            perm = candidates[choice]
        # ONNX Unsqueeze axes are positions in the output
        phys_axes = sorted(perm.index(a) for a in new_axes)
        name = self.b.op("Unsqueeze", [v.name, self.b.ints(phys_axes)], "unsqueeze")
        return Dyn(name, shape, perm, v.dtype)

    def feeds_conv(self, tf_name, depth=0):
        if depth > 16:
            return False
        for n in self.consumers.get(tf_name, []):
            if n["op"] in ("Conv2D", "_FusedConv2D"):
                return True
            if n["op"] in LAYOUT_FREE and self.feeds_conv(n["name"], depth + 1):
                return True
        return False

    def const_for(self, c, v):
        """A constant operand broadcast against runtime tensor v, in v's layout."""
        c = np.asarray(c)
        if c.ndim > v.rank:
            raise ConversionError(f"constant of rank {c.ndim} broadcast against a tensor of rank {v.rank}")
        c = c.reshape((1,) * (v.rank - c.ndim) + c.shape)
        c = np.transpose(c, v.perm)
        if c.size == 1:
            c = c.reshape(())
        return self.b.const(c.astype(v.dtype), "c")

    # ---- ops: constants and plumbing

    def op_Const(self, node):
        name = node["name"]
        if name in self.weights:
            return self.weights[name]
        value = const_from_attr(node)
        if value is None:
            raise ConversionError(f"constant {name} has no value in the weights or the graph")
        return value

    def op_Placeholder(self, node):
        name = node["name"]
        if name not in self.input_names:
            raise ConversionError(f"graph input '{name}' has no ONNX name (use --input)")
        dims = [int(d.get("size", -1)) for d in attr(node, "shape", {}).get("dim", [])]
        dtype = TF_DTYPES.get(attr(node, "dtype", "DT_FLOAT"))
        if dtype != np.float32:
            raise ConversionError(f"graph input '{name}' is not float32")
        if not dims or any(d < 0 for d in dims[1:]):
            raise ConversionError(
                f"graph input '{name}' has shape {dims}: only the batch dimension may be unknown")
        return Dyn(self.input_names[name], [None if d < 0 else d for d in dims])

    def op_Identity(self, node, x):
        return x

    def op_Shape(self, node, x):
        if isinstance(x, Dyn):
            return np.array([BATCH if d is None else d for d in x.shape], dtype=object)
        return np.array(np.shape(x), np.int32)

    def op_Transpose(self, node, x, perm):
        perm = [int(p) for p in np.asarray(perm).ravel()]
        if not isinstance(x, Dyn):
            return np.transpose(x, perm)
        q_inv = inverse(perm)
        return Dyn(x.name, [x.shape[p] for p in perm], [q_inv[p] for p in x.perm], x.dtype)

    def op_ExpandDims(self, node, x, axis):
        axis = int(np.asarray(axis).ravel()[0])
        if not isinstance(x, Dyn):
            return np.expand_dims(x, axis)
        axis = axis % (x.rank + 1)
        to_conv = self.feeds_conv(node["name"])
        out = self.unsqueeze(x, [axis], prefer_conv=to_conv)
        if to_conv and out.rank == 4 and out.perm != NCHW and not self._cheap(out, NCHW):
            # Reorder the smaller tensor now rather than the convolution's input later.
            want = [p for p in NCHW if p != axis]
            want = [p - (p > axis) for p in want]
            x = self.materialize(x, want)
            out = self.unsqueeze(x, [axis], prefer_conv=True)
        return out

    def _cheap(self, v, perm):
        return [p for p in v.perm if v.shape[p] != 1] == [p for p in perm if v.shape[p] != 1]

    def op_Squeeze(self, node, x):
        dims = attr(node, "squeeze_dims", None) or attr(node, "axis", None) or []
        if not isinstance(x, Dyn):
            return np.squeeze(x, tuple(dims)) if dims else np.squeeze(x)
        if not dims:
            dims = [i for i, d in enumerate(x.shape) if d == 1]
        dims = [d % x.rank for d in dims]
        for d in dims:
            if x.shape[d] != 1:
                raise ConversionError(f"cannot squeeze axis {d} of size {x.shape[d]}")
        return self.squeeze(x, dims)

    def op_Reshape(self, node, x, shape):
        target = list(np.asarray(shape).ravel())
        if not isinstance(x, Dyn):
            if any(t is BATCH for t in target):
                raise ConversionError("reshape of a constant to the batch size")
            return np.reshape(x, [int(t) for t in target])
        known_in = int(np.prod([d for d in x.shape if d is not None]))
        out = [None if t is BATCH else int(t) for t in target]
        if out.count(-1) > 1:
            raise ConversionError("reshape target has more than one -1")
        if -1 in out:
            rest = int(np.prod([d for d in out if d not in (None, -1)]))
            if None in out or None not in x.shape:
                # the batch dimension, if any, is named on both sides: -1 is the known remainder
                if rest == 0 or known_in % rest:
                    raise ConversionError(f"cannot reshape {x.shape} to {target}")
                out[out.index(-1)] = known_in // rest
            elif known_in == rest:
                out[out.index(-1)] = None  # -1 stands for the batch dimension
            else:
                raise ConversionError("reshape folds the batch dimension into another one")
        if (None in out) != (None in x.shape):
            raise ConversionError("reshape moves the batch dimension into another one")
        if int(np.prod([d for d in out if d is not None])) != known_in:
            raise ConversionError(f"cannot reshape {x.shape} to {out}")
        x = self.materialize(x, self._memory_order(x))
        if tuple(out) == x.phys_shape:
            return Dyn(x.name, out, None, x.dtype)
        return Dyn(self.reshape_phys(x, out), out, None, x.dtype)

    def _memory_order(self, v):
        """The identity layout, or an equivalent one reached without moving data."""
        ident = tuple(range(v.rank))
        return v.perm if self._cheap(v, ident) else ident

    def op_Pack(self, node, *xs):
        axis = attr(node, "axis", 0)
        if not any(isinstance(x, Dyn) for x in xs):
            if any(is_symbolic(np.asarray(x)) or np.asarray(x).dtype == object for x in xs):
                if all(np.ndim(x) == 0 for x in xs) and axis == 0:
                    out = np.empty(len(xs), dtype=object)
                    out[:] = [np.asarray(x, dtype=object).item() if isinstance(x, np.ndarray) else x for x in xs]
                    return out
                return np.stack([np.asarray(x, dtype=object) for x in xs], axis)
            return np.stack(xs, axis)
        if not all(isinstance(x, Dyn) for x in xs):
            raise ConversionError("stacking runtime tensors with constants is not supported")
        axis = axis % (xs[0].rank + 1)
        first = self.unsqueeze(xs[0], [axis])
        parts = [first]
        for x in xs[1:]:
            x = self.materialize(x, [p - (p > axis) for p in first.perm if p != axis])
            phys = first.phys_axis(axis)
            parts.append(Dyn(self.b.op("Unsqueeze", [x.name, self.b.ints([phys])], "unsqueeze"),
                             first.shape, first.perm, x.dtype))
        if len(parts) == 1:
            return first
        shape = list(first.shape)
        shape[axis] = len(parts)
        name = self.b.op("Concat", [p.name for p in parts], "stack", axis=first.phys_axis(axis))
        return Dyn(name, shape, first.perm, first.dtype)

    def op_ConcatV2(self, node, *args):
        xs, axis = args[:-1], int(np.asarray(args[-1]).ravel()[0])
        if not any(isinstance(x, Dyn) for x in xs):
            if any(is_symbolic(np.asarray(x)) for x in xs):
                return np.concatenate([np.asarray(x, dtype=object) for x in xs], axis)
            return np.concatenate(xs, axis)
        ref = next(x for x in xs if isinstance(x, Dyn))
        axis = axis % ref.rank
        names, shape = [], list(ref.shape)
        shape[axis] = 0
        for x in xs:
            if isinstance(x, Dyn):
                x = self.materialize(x, ref.perm)
                names.append(x.name)
                shape[axis] += x.shape[axis]
            else:
                c = np.asarray(x)
                if ref.shape[0] is None and axis != 0:
                    raise ConversionError("concatenating a constant with a batched tensor")
                names.append(self.b.const(np.transpose(c, ref.perm).astype(ref.dtype), "c"))
                shape[axis] += c.shape[axis]
        if len(names) == 1:
            return Dyn(names[0], shape, ref.perm, ref.dtype)
        name = self.b.op("Concat", names, "concat", axis=ref.phys_axis(axis))
        return Dyn(name, shape, ref.perm, ref.dtype)

    def op_StridedSlice(self, node, x, begin, end, strides):
        begin, end, strides = (np.asarray(a).ravel() for a in (begin, end, strides))
        masks = {k: attr(node, k + "_mask", 0) for k in ("begin", "end", "ellipsis", "new_axis", "shrink_axis")}
        index = []
        for i in range(len(begin)):
            bit = 1 << i
            if masks["ellipsis"] & bit:
                index.append(Ellipsis)
            elif masks["new_axis"] & bit:
                index.append(None)
            elif masks["shrink_axis"] & bit:
                index.append(int(begin[i]))
            else:
                index.append(slice(None if masks["begin"] & bit else int(begin[i]),
                                   None if masks["end"] & bit else int(end[i]),
                                   int(strides[i])))
        if not isinstance(x, Dyn):
            return np.asarray(x)[tuple(index)]
        return self.slice_dyn(x, index)

    def slice_dyn(self, x, index):
        consuming = sum(1 for e in index if e is not None and e is not Ellipsis)
        if index.count(Ellipsis) > 1:
            raise ConversionError("more than one ellipsis")
        if Ellipsis in index:
            at = index.index(Ellipsis)
            index = index[:at] + [slice(None)] * (x.rank - consuming) + index[at + 1:]
        else:
            index = index + [slice(None)] * (x.rank - consuming)
        starts, ends, axes, steps, shrink, new_axes, shape = [], [], [], [], [], [], []
        in_axis = 0
        big = 2 ** 62
        for e in index:
            if e is None:
                new_axes.append(len(shape))
                shape.append(1)
                continue
            d = x.shape[in_axis]
            if isinstance(e, int):
                if d is not None:
                    i = e + d if e < 0 else e
                    if not 0 <= i < d:
                        raise ConversionError(f"index {e} out of range for size {d}")
                    if d != 1:
                        starts.append(i), ends.append(i + 1), axes.append(in_axis), steps.append(1)
                else:
                    starts.append(e), ends.append(e + 1 if e != -1 else big), axes.append(in_axis), steps.append(1)
                shrink.append(in_axis)
            else:
                step = 1 if e.step is None else e.step
                if step == 0:
                    raise ConversionError("slice step 0")
                if d is not None:
                    start, stop, step = e.indices(d)
                    n = len(range(start, stop, step))
                    if (start, stop, step) != (0, d, 1):
                        if step < 0 and stop < 0:
                            stop = -big
                        starts.append(start), ends.append(stop), axes.append(in_axis), steps.append(step)
                    shape.append(n)
                else:
                    if (e.start in (None, 0)) and e.stop is None and step == 1:
                        shape.append(None)
                    else:
                        start = e.start if e.start is not None else (0 if step > 0 else big)
                        stop = e.stop if e.stop is not None else (big if step > 0 else -big)
                        starts.append(start), ends.append(stop), axes.append(in_axis), steps.append(step)
                        shape.append(None)
            in_axis += 1
        v = x
        if axes:
            phys = [v.phys_axis(a) for a in axes]
            name = self.b.op("Slice", [v.name, self.b.ints(starts), self.b.ints(ends), self.b.ints(phys),
                                       self.b.ints(steps)], "slice")
            sliced = list(v.shape)
            j = 0
            for a in range(v.rank):
                if a in shrink:
                    sliced[a] = 1
            kept = [a for a in range(v.rank) if a not in shrink]
            for a, d in zip(kept, [d for k, d in enumerate(shape) if k not in new_axes]):
                sliced[a] = d
            v = Dyn(name, sliced, v.perm, v.dtype)
        if shrink:
            v = self.squeeze(v, shrink)
        if new_axes:
            v = self.unsqueeze(v, new_axes)
        assert list(v.shape) == shape, (v.shape, shape)
        return v

    def op_Pad(self, node, x, paddings, value=None):
        return self._pad(x, paddings, "constant", value)

    op_PadV2 = op_Pad

    def op_MirrorPad(self, node, x, paddings):
        mode = attr(node, "mode", "REFLECT")
        if mode != "REFLECT":
            raise ConversionError(f"MirrorPad mode {mode} is not supported")
        return self._pad(x, paddings, "reflect", None)

    def _pad(self, x, paddings, mode, value):
        pads = np.asarray(paddings).astype(np.int64).reshape(-1, 2)
        if not isinstance(x, Dyn):
            if mode == "reflect":
                return np.pad(x, pads, mode="reflect")
            return np.pad(x, pads, constant_values=0 if value is None else np.asarray(value).item())
        if len(pads) != x.rank:
            raise ConversionError(f"paddings for rank {len(pads)} on a tensor of rank {x.rank}")
        if not pads.any():
            return x
        phys = [pads[p] for p in x.perm]
        onnx_pads = [int(p[0]) for p in phys] + [int(p[1]) for p in phys]
        inputs = [x.name, self.b.ints(onnx_pads)]
        if value is not None and np.asarray(value).item() != 0:
            inputs.append(self.b.const(np.asarray(value, x.dtype).reshape(()), "pad_value"))
        name = self.b.op("Pad", inputs, "pad", mode=mode)
        shape = [None if d is None else d + int(p[0] + p[1]) for d, p in zip(x.shape, pads)]
        if mode == "reflect":
            for d, p in zip(x.shape, pads):
                if d is not None and (p[0] >= d or p[1] >= d):
                    raise ConversionError(f"reflect padding {list(p)} on a dimension of size {d}")
        return Dyn(name, shape, x.perm, x.dtype)

    # ---- ops: arithmetic

    def _binary(self, node, a, b, onnx_op, fn):
        if not isinstance(a, Dyn) and not isinstance(b, Dyn):
            return fn(np.asarray(a), np.asarray(b))
        if isinstance(a, Dyn) and isinstance(b, Dyn):
            if a.rank != b.rank:
                lo, hi = (a, b) if a.rank < b.rank else (b, a)
                lo = self.unsqueeze(lo, list(range(hi.rank - lo.rank)))
                a, b = (lo, hi) if a.rank < b.rank else (hi, lo)
            big = a if sum(d != 1 for d in a.shape) >= sum(d != 1 for d in b.shape) else b
            a, b = self.materialize(a, big.perm), self.materialize(b, big.perm)
            shape = [x if y == 1 else y for x, y in zip(a.shape, b.shape)]
            names, ref = [a.name, b.name], a
        elif isinstance(a, Dyn):
            names, ref = [a.name, self.const_for(b, a)], a
            shape = np.broadcast_shapes(tuple(1 if d is None else d for d in a.shape),
                                        (1,) * (a.rank - np.ndim(b)) + np.shape(b))
            shape = [None if d is None else s for d, s in zip(a.shape, shape)]
        else:
            names, ref = [self.const_for(a, b), b.name], b
            shape = np.broadcast_shapes(tuple(1 if d is None else d for d in b.shape),
                                        (1,) * (b.rank - np.ndim(a)) + np.shape(a))
            shape = [None if d is None else s for d, s in zip(b.shape, shape)]
        return Dyn(onnx_op(names), shape, ref.perm, ref.dtype)

    def _simple(self, op_type):
        return lambda names: self.b.op(op_type, names, op_type.lower())

    def op_Add(self, node, a, b):
        return self._binary(node, a, b, self._simple("Add"), np.add)

    op_AddV2 = op_Add

    def op_BiasAdd(self, node, a, b):
        if attr(node, "data_format", "NHWC") != "NHWC":
            raise ConversionError("BiasAdd with NCHW data format is not supported")
        return self.op_Add(node, a, b)

    def op_Sub(self, node, a, b):
        return self._binary(node, a, b, self._simple("Sub"), np.subtract)

    def op_Mul(self, node, a, b):
        return self._binary(node, a, b, self._simple("Mul"), np.multiply)

    def op_RealDiv(self, node, a, b):
        return self._binary(node, a, b, self._simple("Div"), np.divide)

    def op_Maximum(self, node, a, b):
        return self._binary(node, a, b, self._simple("Max"), np.maximum)

    def op_Minimum(self, node, a, b):
        return self._binary(node, a, b, self._simple("Min"), np.minimum)

    def op_DivNoNan(self, node, a, b):
        def fold(x, y):
            quotient = x / np.where(y == 0, 1, y)
            return np.where(y == 0, 0, quotient).astype(quotient.dtype)

        def emit(names):
            # x / y where y != 0, else 0 (the division's inf/nan is never selected)
            zero = self.b.const(np.zeros((), np.float32), "zero")
            is_zero = self.b.op("Equal", [names[1], zero], "divisor_is_zero")
            quotient = self.b.op("Div", names, "div")
            return self.b.op("Where", [is_zero, zero, quotient], "div_no_nan")

        return self._binary(node, a, b, emit, fold)

    def _unary(self, x, onnx_op, fn):
        if not isinstance(x, Dyn):
            return fn(np.asarray(x))
        return Dyn(onnx_op(x.name), x.shape, x.perm, x.dtype)

    def op_Neg(self, node, x):
        return self._unary(x, lambda n: self.b.op("Neg", [n], "neg"), np.negative)

    def op_Sqrt(self, node, x):
        return self._unary(x, lambda n: self.b.op("Sqrt", [n], "sqrt"), np.sqrt)

    def op_Rsqrt(self, node, x):
        return self._unary(x, lambda n: self.b.op("Reciprocal", [self.b.op("Sqrt", [n], "sqrt")], "rsqrt"),
                           lambda v: 1 / np.sqrt(v))

    def op_Square(self, node, x):
        return self._unary(x, lambda n: self.b.op("Mul", [n, n], "square"), np.square)

    def op_Log(self, node, x):
        return self._unary(x, lambda n: self.b.op("Log", [n], "log"), np.log)

    def op_Exp(self, node, x):
        return self._unary(x, lambda n: self.b.op("Exp", [n], "exp"), np.exp)

    def op_Abs(self, node, x):
        return self._unary(x, lambda n: self.b.op("Abs", [n], "abs"), np.abs)

    def op_Tanh(self, node, x):
        return self._unary(x, lambda n: self.b.op("Tanh", [n], "tanh"), np.tanh)

    def op_Relu(self, node, x):
        return self._unary(x, lambda n: self.b.op("Relu", [n], "relu"), lambda v: np.maximum(v, 0))

    def op_Sigmoid(self, node, x):
        return self._unary(x, lambda n: self.b.op("Sigmoid", [n], "sigmoid"),
                           lambda v: (1 / (1 + np.exp(-v))).astype(v.dtype))

    def _reduce(self, node, x, axes, onnx_op, fn):
        keep = bool(attr(node, "keep_dims", False))
        axes = [int(a) for a in np.asarray(axes).ravel()]
        if not isinstance(x, Dyn):
            return fn(np.asarray(x), axis=tuple(axes), keepdims=keep)
        axes = sorted(set(a % x.rank for a in axes))
        phys = sorted(x.phys_axis(a) for a in axes)
        if onnx_op == "ReduceSum":
            name = self.b.op(onnx_op, [x.name, self.b.ints(phys)], "reduce_sum", keepdims=int(keep))
        else:
            name = self.b.op(onnx_op, [x.name], onnx_op.lower(), axes=phys, keepdims=int(keep))
        if keep:
            shape = [1 if i in axes else d for i, d in enumerate(x.shape)]
            return Dyn(name, shape, x.perm, x.dtype)
        perm = [p - sum(a < p for a in axes) for p in x.perm if p not in axes]
        return Dyn(name, [d for i, d in enumerate(x.shape) if i not in axes], perm, x.dtype)

    def op_Sum(self, node, x, axes):
        return self._reduce(node, x, axes, "ReduceSum", np.sum)

    def op_Min(self, node, x, axes):
        return self._reduce(node, x, axes, "ReduceMin", np.min)

    def op_Max(self, node, x, axes):
        return self._reduce(node, x, axes, "ReduceMax", np.max)

    def op_Mean(self, node, x, axes):
        return self._reduce(node, x, axes, "ReduceMean", np.mean)

    # ---- ops: convolution

    def op_Conv2D(self, node, x, w, *extra):
        return self._conv(node, x, w, list(extra), [])

    def op_FusedConv2D(self, node, x, w, *extra):
        fused = attr(node, "fused_ops", []) or []
        return self._conv(node, x, w, list(extra), fused)

    def _conv(self, node, x, w, extra, fused):
        if not isinstance(x, Dyn) or isinstance(w, Dyn):
            raise ConversionError("convolution needs a runtime input and constant weights")
        fmt = attr(node, "data_format", "NHWC")
        if fmt not in ("NHWC", "NCHW"):
            raise ConversionError(f"data format {fmt} is not supported")
        if x.rank != 4:
            raise ConversionError(f"convolution input of rank {x.rank}")
        c_ax, h_ax, w_ax = (3, 1, 2) if fmt == "NHWC" else (1, 2, 3)
        strides = attr(node, "strides", [1, 1, 1, 1])
        dil = attr(node, "dilations", [1, 1, 1, 1])
        if strides[0] != 1 or strides[c_ax] != 1 or dil[0] != 1 or dil[c_ax] != 1:
            raise ConversionError("strides or dilations on the batch or channel axis")
        w = np.asarray(w, np.float32)  # HWIO
        kh, kw, cin, cout = w.shape
        in_c, in_h, in_w = x.shape[c_ax], x.shape[h_ax], x.shape[w_ax]
        if in_c is None or in_h is None or in_w is None:
            raise ConversionError("convolution over an unknown dimension")
        if in_c % cin:
            raise ConversionError(f"{in_c} input channels do not fit filters for {cin}")
        group = in_c // cin
        padding = attr(node, "padding", "VALID")
        pads = []
        for size, k, s, d, axis in ((in_h, kh, strides[h_ax], dil[h_ax], h_ax), (in_w, kw, strides[w_ax], dil[w_ax], w_ax)):
            eff = (k - 1) * d + 1
            if padding == "VALID":
                pads.append((0, 0))
            elif padding == "SAME":
                total = max((-(-size // s) - 1) * s + eff - size, 0)
                pads.append((total // 2, total - total // 2))
            elif padding == "EXPLICIT":
                ex = attr(node, "explicit_paddings", [])
                pads.append((ex[2 * axis], ex[2 * axis + 1]))
            else:
                raise ConversionError(f"padding {padding} is not supported")
        out_h = (in_h + sum(pads[0]) - ((kh - 1) * dil[h_ax] + 1)) // strides[h_ax] + 1
        out_w = (in_w + sum(pads[1]) - ((kw - 1) * dil[w_ax] + 1)) // strides[w_ax] + 1

        bias, activation = None, None
        ops = list(fused)
        if ops and ops[0] == "BiasAdd":
            if not extra:
                raise ConversionError("BiasAdd without a bias")
            bias = np.asarray(extra[0], np.float32).reshape(-1)
            if bias.size != cout:
                raise ConversionError(f"bias of {bias.size} values for {cout} channels")
            ops.pop(0)
        if ops:
            activation = ops.pop(0)
            if activation not in ("Relu", "Relu6", "Elu", "Sigmoid", "Tanh", "LeakyRelu") or ops:
                raise ConversionError(f"fused ops {fused} are not supported")
        elif fused and fused[0] != "BiasAdd":
            raise ConversionError(f"fused ops {fused} are not supported")

        nchw = (0, c_ax, h_ax, w_ax)
        ncwh = (0, c_ax, w_ax, h_ax)
        if x.perm == ncwh or (x.perm != nchw and self._cheap(x, ncwh) and not self._cheap(x, nchw)):
            layout = ncwh
        else:
            layout = nchw
        x = self.materialize(x, layout)
        kernel = np.transpose(w, (3, 2, 0, 1))  # OIHW
        sp = [strides[h_ax], strides[w_ax]]
        dl = [dil[h_ax], dil[w_ax]]
        if layout == ncwh:
            kernel = np.transpose(kernel, (0, 1, 3, 2))
            sp, dl, pads = sp[::-1], dl[::-1], pads[::-1]
        inputs = [x.name, self.b.const(np.ascontiguousarray(kernel), node["name"] + "/W")]
        if bias is not None:
            inputs.append(self.b.const(bias, node["name"] + "/B"))
        name = self.b.op("Conv", inputs, node["name"], kernel_shape=list(kernel.shape[2:]), strides=sp,
                         dilations=dl, pads=[pads[0][0], pads[1][0], pads[0][1], pads[1][1]], group=group)
        if activation == "Relu":
            name = self.b.op("Relu", [name], "relu")
        elif activation == "Relu6":
            name = self.b.op("Clip", [name, self.b.const(np.float32(0), "zero"),
                                      self.b.const(np.float32(6), "six")], "relu6")
        elif activation == "Elu":
            name = self.b.op("Elu", [name], "elu")
        elif activation == "Sigmoid":
            name = self.b.op("Sigmoid", [name], "sigmoid")
        elif activation == "Tanh":
            name = self.b.op("Tanh", [name], "tanh")
        elif activation == "LeakyRelu":
            name = self.b.op("LeakyRelu", [name], "leaky_relu", alpha=float(attr(node, "leakyrelu_alpha", 0.2)))
        shape = [x.shape[0], 0, 0, 0]
        shape[c_ax], shape[h_ax], shape[w_ax] = cout, out_h, out_w
        return Dyn(name, shape, layout, x.dtype)


NCHW = (0, 3, 1, 2)  # a logical NHWC tensor stored as NCHW
NCWH = (0, 3, 2, 1)  # ... stored with its two spatial axes swapped
LAYOUT_FREE = {"Identity", "Mul", "Add", "AddV2", "Sub", "Relu", "Sigmoid", "StridedSlice", "Pad",
               "MirrorPad", "ConcatV2", "BiasAdd"}


# --------------------------------------------------------------------------------------------
# Graph clean-up on the ONNX nodes


def inferred_shapes(model):
    """Static shapes from ONNX shape inference: name -> list of ints (None where unknown)."""
    inferred = onnx.shape_inference.infer_shapes(model)
    shapes = {}
    for v in list(inferred.graph.value_info) + list(inferred.graph.input) + list(inferred.graph.output):
        if v.type.tensor_type.HasField("shape"):
            shapes[v.name] = [d.dim_value if d.HasField("dim_value") else None for d in v.type.tensor_type.shape.dim]
    return shapes


def eliminate_common_subexpressions(nodes, outputs):
    """Nodes with the same op, inputs and attributes are computed once."""
    seen, alias, kept = {}, {}, []
    protected = set(outputs)
    for n in nodes:
        n.input[:] = [alias.get(x, x) for x in n.input]
        key = (n.domain, n.op_type, tuple(n.input),
               tuple(sorted(a.SerializeToString() for a in n.attribute)), len(n.output))
        first = seen.get(key)
        if first is not None and not protected.intersection(n.output):
            for mine, theirs in zip(n.output, first.output):
                alias[mine] = theirs
            continue
        seen.setdefault(key, n)
        kept.append(n)
    return kept


def polyphase_downsampling(nodes, builder, shapes, block=64, min_taps=32):
    """A one-channel strided 1-D Conv (a decimating filter) becomes a GEMM-shaped Conv.

    y[n] = sum_k h[k] x[s n + k]. The input is cut into blocks of C = s * block samples that
    become channels; `block` consecutive outputs become output channels:
        y[block m + r] = sum_{c, j} W[r, c, j] X[c, m + j],  W[r, c, j] = h[C j + c - s r].
    A single-channel convolution runs as a matrix-vector product; this form is a matrix
    product that costs 1.5x the multiply-adds and runs several times faster. W is built inside
    the graph from the taps (constant subgraph, folded when the session loads), so the file
    keeps only the taps.
    """
    inits = {t.name: t for t in builder.initializers}
    b = builder
    out_nodes = []
    for n in nodes:
        a, w = constant_kernel_conv(n, inits)
        x_shape = shapes.get(n.input[0])
        y_shape = shapes.get(n.output[0])
        stride = a.get("strides", [1])[0] if w is not None and w.ndim == 3 else 1
        if (w is None or w.ndim != 3 or w.shape[:2] != (1, 1) or a.get("group", 1) != 1 or a.get("dilations", [1]) != [1]
                or stride < 2 or w.shape[2] < min_taps or not x_shape or len(x_shape) != 3
                or x_shape[2] is None or not y_shape):
            out_nodes.append(n)
            continue
        taps, length = w.shape[2], x_shape[2]
        pads = a.get("pads", [0, 0])
        s, M = stride, block
        C = s * M
        J = -(-(s * (M - 1) + taps) // C)
        count = (length + pads[0] + pads[1] - taps) // s + 1
        blocks = -(-count // M)
        total = C * (blocks + J - 1)
        right = total - length - pads[0]

        # W from the taps: rows of [zeros(s r), h, zeros] of length C J, by tiling h + zeros
        # (period C J + s) and cutting rows of length C J.
        h = w.reshape(taps)
        period = C * J + s
        rows = np.tile(np.concatenate([h, np.zeros(period - taps, h.dtype)]), M)[:M * C * J].reshape(M, J, C)
        expected = np.zeros((M, C, J), h.dtype)
        for r in range(M):
            for j in range(J):
                for c in range(C):
                    k = C * j + c - s * r
                    if 0 <= k < taps:
                        expected[r, c, j] = h[k]
        assert np.array_equal(np.transpose(rows, (0, 2, 1)), expected)

        base = n.name or n.output[0]
        emit = []
        op = node_emitter(b, base, emit)

        h_name = b.const(h, base + "/taps")
        tiled = op("Tile", [op("Pad", [h_name, b.ints([0, period - taps])], "taps_padded"), b.ints([M])], "taps_tiled")
        cut = op("Slice", [tiled, b.ints([0]), b.ints([M * C * J]), b.ints([0])], "taps_cut")
        kernel = op("Transpose", [op("Reshape", [cut, b.ints([M, J, C])], "taps_rows")], "kernel", perm=[0, 2, 1])

        x = n.input[0]
        if right < 0:
            x = op("Slice", [x, b.ints([0]), b.ints([length + right]), b.ints([2])], "trim")
            right = 0
        if pads[0] or right:
            x = op("Pad", [x, b.ints([0, 0, pads[0], 0, 0, right])], "pad")
        x = op("Reshape", [x, b.ints([0, blocks + J - 1, C])], "blocks")
        x = op("Transpose", [x], "phases", perm=[0, 2, 1])
        conv_inputs = [x, kernel]
        if len(n.input) > 2 and n.input[2]:
            if n.input[2] not in inits:
                out_nodes.append(n)
                continue
            bias = numpy_helper.to_array(inits[n.input[2]]).reshape(())
            conv_inputs.append(b.const(np.full(M, bias, np.float32), base + "/bias"))
        y = op("Conv", conv_inputs, "conv", kernel_shape=[J], strides=[1], pads=[0, 0], dilations=[1], group=1)
        y = op("Transpose", [y], "interleave", perm=[0, 2, 1])
        y = op("Reshape", [y, b.ints([0, 1, blocks * M])], "samples")
        op("Slice", [y, b.ints([0]), b.ints([count]), b.ints([2])], "out", output=n.output[0])
        out_nodes.extend(emit)
    return out_nodes


def conv2d_to_conv1d(nodes, initializers):
    """Unsqueeze(axis 2) -> Conv(kernel height 1) -> Squeeze(axis 2) becomes a 1-D Conv."""
    inits = {t.name: t for t in initializers}
    producer = {o: n for n in nodes for o in n.output}
    consumers = {}
    for n in nodes:
        for i in n.input:
            consumers.setdefault(i, []).append(n)

    def int_list(name):
        return [int(v) for v in numpy_helper.to_array(inits[name]).ravel()] if name in inits else None

    replaced = []
    for conv in nodes:
        if conv.op_type != "Conv":
            continue
        unsq = producer.get(conv.input[0])
        if unsq is None or unsq.op_type != "Unsqueeze" or int_list(unsq.input[1]) != [2]:
            continue
        users = consumers.get(conv.output[0], [])
        if len(users) != 1 or users[0].op_type != "Squeeze" or int_list(users[0].input[1]) != [2]:
            continue
        a = onnx_attributes(conv)
        w = numpy_helper.to_array(inits[conv.input[1]])
        if w.shape[2] != 1 or a["strides"][0] != 1 or a["dilations"][0] != 1 or a["pads"][0] or a["pads"][2]:
            continue
        squeeze = users[0]
        w_name = conv.input[1] + "_1d"
        if w_name not in inits:
            inits[w_name] = numpy_helper.from_array(np.ascontiguousarray(w[:, :, 0, :]), w_name)
            initializers.append(inits[w_name])
        new = helper.make_node("Conv", [unsq.input[0], w_name] + list(conv.input[2:]), [squeeze.output[0]],
                               name=conv.name, kernel_shape=[a["kernel_shape"][1]], strides=[a["strides"][1]],
                               dilations=[a["dilations"][1]], pads=[a["pads"][1], a["pads"][3]],
                               group=a["group"])
        replaced.append((conv, squeeze, new))
    if not replaced:
        return nodes
    swap = {id(c): new for c, _, new in replaced}
    drop = {id(s) for _, s, _ in replaced}
    return [swap.get(id(n), n) for n in nodes if id(n) not in drop]


def remove_dead(nodes, outputs):
    live = set(outputs)
    kept = []
    for n in reversed(nodes):
        if any(o in live for o in n.output):
            kept.append(n)
            live.update(n.input)
    return kept[::-1]


# --------------------------------------------------------------------------------------------


def parse_pairs(values, default, what):
    if not values:
        return default
    pairs = []
    for v in values:
        node, sep, name = v.partition("=")
        if not sep or not node or not name:
            raise ConversionError(f"{what} '{v}' is not NODE=NAME")
        pairs.append((node, name))
    return pairs


def convert(model_json, output_path, inputs=DEFAULT_INPUTS, outputs=DEFAULT_OUTPUTS, quiet=False,
            polyphase=True, phases=True, split_concat=True):
    model, nodes, weights = load_graph_model(model_json)
    conv = Converter(nodes, weights, inputs, outputs, polyphase, phases, split_concat)
    onnx_model = conv.convert()
    try:
        onnx.checker.check_model(onnx_model, full_check=True)
    except Exception as e:  # the checker raises several exception types
        raise ConversionError(f"the converted model does not pass the ONNX checker: {e}")
    data = onnx_model.SerializeToString()
    tmp = output_path + ".tmp"
    try:
        os.makedirs(os.path.dirname(os.path.abspath(output_path)), exist_ok=True)
        with open(tmp, "wb") as f:
            f.write(data)
        os.replace(tmp, output_path)
    except OSError as e:
        raise ConversionError(f"cannot write {output_path}: {e.strerror}")
    if not quiet:
        counts = {}
        for n in onnx_model.graph.node:
            counts[n.op_type] = counts.get(n.op_type, 0) + 1
        summary = ", ".join(f"{k} {v}" for k, v in sorted(counts.items(), key=lambda kv: -kv[1]))
        print(f"convert-model: wrote {output_path} ({len(data)} bytes, {len(onnx_model.graph.node)} nodes: {summary})")
    return onnx_model


def main(argv=None):
    parser = argparse.ArgumentParser(description="Convert a TensorFlow.js graph model into an ONNX model.")
    parser.add_argument("model_json", help="the graph model's model.json (weight shards beside it)")
    parser.add_argument("output", help="the ONNX file to write")
    parser.add_argument("--input", action="append", metavar="NODE=NAME",
                        help="ONNX name for a graph input (default input_2=serving_default_input_2:0)")
    parser.add_argument("--output", dest="outputs", action="append", metavar="NODE=NAME",
                        help="a graph output and its ONNX name, in model order (default: the note model's three)")
    parser.add_argument("--no-polyphase", action="store_true",
                        help="keep decimating filters as plain strided convolutions")
    parser.add_argument("--no-phases", action="store_true",
                        help="keep convolutions with few output channels as they are (see split_into_phases)")
    parser.add_argument("--no-concat-split", action="store_true",
                        help="keep convolutions over concatenations whole (see split_concatenated_input)")
    parser.add_argument("--quiet", action="store_true")
    args = parser.parse_args(argv)
    try:
        convert(args.model_json, args.output, parse_pairs(args.input, DEFAULT_INPUTS, "--input"),
                parse_pairs(args.outputs, DEFAULT_OUTPUTS, "--output"), args.quiet, not args.no_polyphase,
                not args.no_phases, not args.no_concat_split)
    except ConversionError as e:
        print(f"convert-model: error: {e}", file=sys.stderr)
        return 1
    except OSError as e:
        print(f"convert-model: error: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
