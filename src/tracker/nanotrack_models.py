#!/usr/bin/python3
"""Writes the NanoTrack models that kelvo embeds, with Debian's python3-onnx and python3-numpy.

  nanotrack_models.py standins OUTDIR               designed stand-ins: OUTDIR/backbone.onnx, head.onnx
  nanotrack_models.py rewrite IN OUT [IN OUT ...]   models with real weights, rewritten for OpenCV 4.6
  nanotrack_models.py constructs OUT                a small backbone-shaped model holding both
                                                    constructs the rewrite removes (for the tests)

No package ships NanoTrack weights, so the stand-ins are made of fixed filters instead of trained
ones. The backbone turns a crop into blurred intensity, colour-opponent and rectified gradient
channels on a 16-px grid; the head slides the template's features over the search features and
scores each offset by how far its distance lies below the mean distance over the search region.
The box values are the target's own size at every cell.

OpenCV 4.6 refuses Clip with min/max inputs at load, and turns Mul(x, HardSigmoid(y)) with
PyTorch's slope of 1/6 into HardSwish(x) even when y is not x. The stand-ins have no Clip and write
Mul(HardSigmoid(y), x); the rewrite replaces Clip by Relu(x - min) - Relu(x - max) + min and puts
the HardSigmoid first in such a Mul.
"""

import math
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

IR_VERSION = 7
OPSET = 14
PRODUCER = ("pytorch", "1.10")
GRAPH_NAME = "torch-jit-export"

CHANNELS = 96
TEMPLATE_CELLS = 8
SEARCH_CELLS = 16
GRID = 15

# ---- backbone filters ----

# Every stage is a stride-2 convolution with kernel 5 and padding 2. Its 1-D taps sit at offsets
# -1..2 from the centre, so each stage moves its grid by half an input pixel: after four stages cell
# i covers crop pixel 16 i + 7.5, and the 8 (16) cells are centred on the 127 (255) crop.
SMOOTH = np.array([0, 1, 3, 3, 1]) / 8
BOX = np.array([0, 1, 1, 1, 1]) / 4
SLOPE = np.array([0, -1, -1, 1, 1]) / 4  # a ramp of one level per pixel gives 1
STAGE_SMOOTH = [SMOOTH, SMOOTH, SMOOTH, BOX]
# At stage 3's 8 crop px a pixel, one more blur without stride (binomial, centred): the features
# then change little when the object sits half a cell off the grid.
WIDE = np.array([1, 4, 6, 4, 1]) / 16

GRADIENTS = [
    np.outer(SMOOTH, SLOPE),  # along x
    np.outer(SLOPE, SMOOTH),  # along y
    (np.outer(SMOOTH, SLOPE) + np.outer(SLOPE, SMOOTH)) / math.sqrt(2),
    (np.outer(SMOOTH, SLOPE) - np.outer(SLOPE, SMOOTH)) / math.sqrt(2),
]

# Colour vectors over the input planes (B, G, R, 0..255).
INTENSITY = np.array([1, 1, 1]) / 3
RED_GREEN = np.array([0, -0.5, 0.5])
BLUE_YELLOW = np.array([0.5, -0.25, -0.25])

# Channels of stage 1, as sums over earlier channels for the gradients of later stages.
INTENSITY_CHANNEL = {0: 1.0}
RED_GREEN_CHANNELS = {1: 1.0, 2: -1.0}
BLUE_YELLOW_CHANNELS = {3: 1.0, 4: -1.0}
# What each stage takes the gradient of.
STAGE_GRADIENTS = [None, [INTENSITY_CHANNEL],
                   [INTENSITY_CHANNEL, RED_GREEN_CHANNELS, BLUE_YELLOW_CHANNELS],
                   [INTENSITY_CHANNEL, RED_GREEN_CHANNELS, BLUE_YELLOW_CHANNELS]]

# PyTorch's Hardsigmoid, as a trained model has it: clip(x / 6 + 1/2, 0, 1).
HARD_SIGMOID_SLOPE = 1 / 6

# How much each kind of channel counts in the head's distance: the fixed gate of the
# squeeze-excitation block (a HardSigmoid of a bias, so each lies in (0, 1]).
GATE = {"intensity": 0.5, "colour": 1.0, "fine": 1.0, "gradient": 0.5}

# ---- head scoring ----

# The template cells in the distance: the target fills the middle 4 x 4 of the 8 x 8 cells; the
# cells around it see the background, which changes as the object moves.
WINDOW_1D = np.array([0, 0, 1, 1, 1, 1, 0, 0])
# Logits (c0, c1) with c1 - c0 = SHARPNESS * (THRESHOLD - distance / mean distance): a cell at a
# fifth of the mean scores about 0.92, one at the mean under 0.0001.
THRESHOLD = 0.36
SHARPNESS = 15.0
# The reciprocal of the mean distance holds for means in [2^-10, 2^30].
RECIPROCAL_LOW = 2.0 ** -10
RECIPROCAL_OCTAVES = 40
RECIPROCAL_NEWTON_STEPS = 4
# Box edges, crop px: the target spans 63.5 of the template's 127 px, for a square exactly.
BOX_SIDE = 63.5


class Graph:
    """Nodes and initializers of one graph."""

    def __init__(self, prefix, constant_nodes):
        self.prefix = prefix
        self.constant_nodes = constant_nodes  # whether the model's operators include Constant
        self.nodes = []
        self.initializers = []
        self.count = 0

    def name(self):
        self.count += 1
        return str(self.count)

    def weight(self, label, array):
        name = f"{self.prefix}.{label}"
        self.initializers.append(numpy_helper.from_array(np.asarray(array, np.float32), name))
        return name

    def node(self, op, inputs, output=None, **attrs):
        output = output or self.name()
        self.nodes.append(helper.make_node(op, inputs, [output], name=f"{op}_{len(self.nodes)}", **attrs))
        return output

    def constant(self, values):
        """An int64 shape: a Constant node, or an initializer where Constant is not the model's."""
        output = self.name()
        tensor = numpy_helper.from_array(np.asarray(values, np.int64), output if not self.constant_nodes else "")
        if not self.constant_nodes:
            self.initializers.append(tensor)
        else:
            self.nodes.append(helper.make_node("Constant", [], [output], name=f"Constant_{len(self.nodes)}",
                                               value=tensor))
        return output

    def conv(self, x, label, weight, bias, stride=1, pad=0, output=None):
        weight = np.asarray(weight)
        return self.node("Conv", [x, self.weight(label + ".weight", weight), self.weight(label + ".bias", bias)],
                         output, kernel_shape=list(weight.shape[2:]), strides=[stride, stride], pads=[pad] * 4,
                         dilations=[1, 1], group=1)


def model(graph, inputs, outputs):
    g = helper.make_graph(graph.nodes, GRAPH_NAME, inputs, outputs, graph.initializers)
    m = helper.make_model(g, producer_name=PRODUCER[0], producer_version=PRODUCER[1],
                          opset_imports=[helper.make_opsetid("", OPSET)])
    m.ir_version = IR_VERSION
    onnx.checker.check_model(m, full_check=True)
    return m


def f32(name, shape):
    return helper.make_tensor_value_info(name, TensorProto.FLOAT, shape)


def one_by_one(rows):
    """A 1 x 1 convolution's weights from a matrix (outputs x inputs)."""
    return np.asarray(rows, np.float64)[:, :, None, None]


# ---- backbone ----

class Stage:
    """The weights of one convolution: each output channel a sum of filtered input channels."""

    def __init__(self, inputs, outputs, size=5):
        self.weight = np.zeros((outputs, inputs, size, size))

    def add(self, out, mix, kernel):
        """Output channel `out` gains `kernel` over the input channels of `mix` {channel: weight}."""
        for channel, w in mix.items():
            self.weight[out, channel] += w * kernel


def carry_and_gradients(index, kinds, sources):
    """Stage `index` (1..3): every channel blurred, then both signs of the gradient of each source
    along the four directions. Returns the weights and the kinds of the output channels."""
    stage = Stage(len(kinds), len(kinds) + 8 * len(sources))
    for c in range(len(kinds)):
        stage.add(c, {c: 1.0}, np.outer(STAGE_SMOOTH[index], STAGE_SMOOTH[index]))
    out = len(kinds)
    for mix in sources:
        for kernel in GRADIENTS:
            stage.add(out, mix, kernel)
            stage.add(out + 1, mix, -kernel)
            out += 2
    return stage.weight, kinds + ["gradient"] * (8 * len(sources))


def backbone():
    g = Graph("backbone", False)
    planes = lambda v: {k: v[k] for k in range(3)}

    # Stage 1 on the planes: intensity, both signs of the two colour opponents, and both signs of the
    # intensity's gradient along four directions (the fine texture, which the later blurs turn into
    # its local energy).
    kinds = ["intensity"] + ["colour"] * 4 + ["fine"] * 8
    stage = Stage(3, len(kinds))
    smooth = np.outer(STAGE_SMOOTH[0], STAGE_SMOOTH[0])
    stage.add(0, planes(INTENSITY), smooth)
    for i, v in enumerate([RED_GREEN, -RED_GREEN, BLUE_YELLOW, -BLUE_YELLOW]):
        stage.add(1 + i, planes(v), smooth)
    for i, kernel in enumerate(GRADIENTS):
        stage.add(5 + 2 * i, planes(INTENSITY), kernel)
        stage.add(6 + 2 * i, planes(INTENSITY), -kernel)
    # HardSwish passes what lies well above 3 and damps the codec's small ripples.
    h = g.node("HardSwish", [g.conv("input", "stage1", stage.weight, np.zeros(len(kinds)), 2, 2)])

    weight, kinds = carry_and_gradients(1, kinds, STAGE_GRADIENTS[1])
    h = g.node("Relu", [g.conv(h, "stage2", weight, np.zeros(len(kinds)), 2, 2)])
    weight, kinds = carry_and_gradients(2, kinds, STAGE_GRADIENTS[2])
    h = g.node("Relu", [g.conv(h, "stage3", weight, np.zeros(len(kinds)), 2, 2)])
    spread = Stage(len(kinds), len(kinds))
    for c in range(len(kinds)):
        spread.add(c, {c: 1.0}, np.outer(WIDE, WIDE))
    h = g.conv(h, "stage3.blur", spread.weight, np.zeros(len(kinds)), 1, 2)

    # Stage 4 in two branches, summed: the carried channels blurred, and the new gradients.
    carried = len(kinds)
    weight, kinds = carry_and_gradients(3, kinds, STAGE_GRADIENTS[3])
    assert len(kinds) <= CHANNELS
    carry = np.zeros((CHANNELS, carried, 5, 5))
    fresh = np.zeros((CHANNELS, carried, 5, 5))
    carry[:carried] = weight[:carried]
    fresh[carried:len(kinds)] = weight[carried:]
    a = g.conv(h, "stage4.carry", carry, np.zeros(CHANNELS), 2, 2)
    b = g.conv(h, "stage4.gradient", fresh, np.zeros(CHANNELS), 2, 2)
    features = g.node("Relu", [g.node("Add", [a, b])])

    # Squeeze-excitation with a fixed gate: its fully connected weights are zero, since a gate that
    # followed the pooled crop would weigh the template and the search region differently. The
    # channels past the designed ones are zero whatever their gate.
    weights = np.array([GATE[kind] for kind in kinds] + [1.0] * (CHANNELS - len(kinds)))
    pooled = g.node("Reshape", [g.node("GlobalAveragePool", [features]), g.constant([1, CHANNELS])])
    fc = g.node("Gemm", [pooled, g.weight("se.fc.weight", np.zeros((CHANNELS, CHANNELS))),
                         g.weight("se.fc.bias", (weights - 0.5) / HARD_SIGMOID_SLOPE)], alpha=1.0, beta=1.0, transB=1)
    gate = g.node("HardSigmoid", [g.node("Reshape", [fc, g.constant([1, CHANNELS, 1, 1])])],
                  alpha=HARD_SIGMOID_SLOPE, beta=0.5)
    g.node("Mul", [gate, features], "output")
    return model(g, [f32("input", [1, 3, 255, 255])], [f32("output", [1, CHANNELS, SEARCH_CELLS, SEARCH_CELLS])])


# ---- head ----

def reciprocal(g, x):
    """1 / x for an x of shape [1, 2, 1, 1], from the head's operators (no Div, Add or Clip).

    x is held within [low, low 2^octaves]; soft steps (Sigmoid) count the octaves below it, an
    exponential turns the count into a guess within a factor of sqrt(2), and Newton's iteration
    y <- 2y - x y^2 refines that."""
    low = RECIPROCAL_LOW
    high = low * 2.0 ** RECIPROCAL_OCTAVES
    # held = low + Relu(x - low) - Relu(x - high)
    edges = one_by_one([[1, 0], [1, 0], [0, 1], [0, 1]])
    parts = g.node("Relu", [g.conv(x, "reciprocal.edges", edges, [-low, -high, -low, -high])])
    held = g.conv(parts, "reciprocal.held", one_by_one([[1, -1, 0, 0], [0, 0, 1, -1]]), [low, low])

    knots = low * 2.0 ** np.arange(1, RECIPROCAL_OCTAVES + 1)
    n = len(knots)
    steps = np.zeros((2 * n, 2, 1, 1))
    steps[:n, 0, 0, 0] = 12 / knots
    steps[n:, 1, 0, 0] = 12 / knots
    below = g.node("Sigmoid", [g.conv(held, "reciprocal.octaves", steps, np.full(2 * n, -12.0))])
    count = np.zeros((2, 2 * n, 1, 1))
    count[0, :n] = -math.log(2)
    count[1, n:] = -math.log(2)
    y = g.node("Exp", [g.conv(below, "reciprocal.guess", count, np.full(2, -math.log(low * math.sqrt(2))))])

    for i in range(RECIPROCAL_NEWTON_STEPS):
        xyy = g.node("Mul", [g.node("Mul", [held, y]), y])
        y = g.conv(g.node("Concat", [y, xyy], axis=1), f"reciprocal.newton{i}",
                   one_by_one([[2, 0, -1, 0], [0, 2, 0, -1]]), np.zeros(2))
    return y


def head():
    g = Graph("head", True)
    t, s = "input1", "input2"
    cells = TEMPLATE_CELLS * TEMPLATE_CELLS
    window = np.outer(WINDOW_1D, WINDOW_1D)

    # Pixel-wise correlation: m[j, y, x] = template cell j . search cell (y, x).
    rows = g.node("Transpose", [g.node("Reshape", [t, g.constant([1, CHANNELS, cells])])], perm=[0, 2, 1])
    columns = g.node("Reshape", [s, g.constant([1, CHANNELS, SEARCH_CELLS * SEARCH_CELLS])])
    m = g.node("Reshape", [g.node("MatMul", [rows, columns]), g.constant([1, cells, SEARCH_CELLS, SEARCH_CELLS])])
    # Summing m[j] at cell j of an 8 x 8 kernel gives the cross-correlation; padding 3 makes the
    # 15 x 15 grid, cell c holding the template shifted 16 c - 112 crop px from the crop centre.
    shift = np.zeros((1, cells, TEMPLATE_CELLS, TEMPLATE_CELLS))
    for j in range(cells):
        shift[0, j, j // TEMPLATE_CELLS, j % TEMPLATE_CELLS] = window.flat[j]
    xcorr = g.conv(m, "xcorr", shift, np.zeros(1), pad=3)

    # The energies under the same window: of the search features at every offset, and of the
    # template, one number that reaches every cell by scaling a map of ones. OpenCV 4.6 scales only
    # along an axis longer than 1, so from here on everything comes in two channels, one per class,
    # holding the same values until the last convolution.
    energy = np.repeat(window[None, None], CHANNELS, axis=1)
    search_energy = g.conv(g.node("Mul", [s, s]), "search_energy", energy, np.zeros(1), pad=3)
    template_energy = g.conv(g.node("Mul", [t, t]), "template_energy", np.repeat(energy, 2, axis=0), np.zeros(2))
    ones = g.conv(xcorr, "ones", np.zeros((2, 1, 1, 1)), np.ones(2))
    template_map = g.node("Mul", [ones, template_energy])

    # distance = template energy + search energy - 2 correlation
    terms = g.node("Concat", [xcorr, search_energy, template_map], axis=1)
    distance = g.conv(terms, "distance", one_by_one([[-2, 1, 1, 0], [-2, 1, 0, 1]]), np.zeros(2))

    # Contrast differs from scene to scene by orders of magnitude, so a distance counts relative to
    # the mean over the cells whose template lies wholly on the search features.
    inner = np.zeros((2, 2, GRID, GRID))
    edge = (GRID - (SEARCH_CELLS - TEMPLATE_CELLS + 1)) // 2
    for c in range(2):
        inner[c, c, edge:GRID - edge, edge:GRID - edge] = 1
    inner /= inner[0, 0].sum()
    mean = g.conv(distance, "mean", inner, np.zeros(2))
    share = g.node("Mul", [distance, reciprocal(g, mean)])
    g.conv(share, "cls", one_by_one([[SHARPNESS / 2, 0], [0, -SHARPNESS / 2]]),
           [-SHARPNESS * THRESHOLD / 2, SHARPNESS * THRESHOLD / 2], output="output1")

    # Box edges: the target's own size at every cell, through the exponential a trained head ends with.
    g.node("Exp", [g.conv(xcorr, "loc", np.zeros((4, 1, 1, 1)), np.full(4, math.log(BOX_SIDE / 2)))], "output2")
    return model(g, [f32("input1", [1, CHANNELS, TEMPLATE_CELLS, TEMPLATE_CELLS]),
                     f32("input2", [1, CHANNELS, SEARCH_CELLS, SEARCH_CELLS])],
                 [f32("output1", [1, 2, GRID, GRID]), f32("output2", [1, 4, GRID, GRID])])


# ---- rewrite ----

def constant_value(m, name):
    for init in m.graph.initializer:
        if init.name == name:
            return numpy_helper.to_array(init)
    for node in m.graph.node:
        if node.op_type == "Constant" and node.output[0] == name:
            for attr in node.attribute:
                if attr.name == "value":
                    return numpy_helper.to_array(attr.t)
    return None


def rewrite(m, label):
    """Clip with min/max inputs becomes Relu arithmetic; Mul(x, HardSigmoid(y)) takes the gate first."""
    made = {out: node for node in m.graph.node for out in node.output}
    added = 0

    def fresh():
        nonlocal added
        added += 1
        return f"kelvo_rewrite_{added}"

    def scalar(value):
        name = fresh()
        m.graph.initializer.append(numpy_helper.from_array(np.array(value, np.float32), name))
        return name

    nodes = []
    for node in m.graph.node:
        if node.op_type == "Clip" and len(node.input) > 1:
            bounds = []
            for i in (1, 2):
                name = node.input[i] if len(node.input) > i else ""
                value = constant_value(m, name) if name else None
                if name and (value is None or value.size != 1):
                    sys.exit(f"nanotrack_models: {label}: {node.name}: the Clip bound {name} is not a constant")
                bounds.append(None if value is None else float(value.reshape(())))
            low, high = bounds
            x, y = node.input[0], node.output[0]
            out = []

            def emit(op, inputs, output=None):
                output = output or fresh()
                out.append(helper.make_node(op, inputs, [output]))
                return output

            if high is None and low is None:
                emit("Identity", [x], y)
            elif high is None:  # Relu(x - low) + low
                emit("Add", [emit("Relu", [emit("Sub", [x, scalar(low)])]), scalar(low)], y)
            else:
                over = emit("Relu", [emit("Sub", [x, scalar(high)])])
                if low is None:  # x - Relu(x - high)
                    emit("Sub", [x, over], y)
                elif low == 0:  # Relu(x) - Relu(x - high)
                    emit("Sub", [emit("Relu", [x]), over], y)
                else:  # Relu(x - low) - Relu(x - high) + low
                    above = emit("Relu", [emit("Sub", [x, scalar(low)])])
                    emit("Add", [emit("Sub", [above, over]), scalar(low)], y)
            for i, n in enumerate(out):
                n.name = f"{node.name or 'Clip'}_rewritten_{i}"
            nodes += out
            continue
        if node.op_type == "Mul" and len(node.input) == 2 and node.input[0] != node.input[1]:
            gate = made.get(node.input[1])
            if gate is not None and gate.op_type == "HardSigmoid":
                node.input[0], node.input[1] = node.input[1], node.input[0]
        nodes.append(node)
    del m.graph.node[:]
    m.graph.node.extend(nodes)
    onnx.checker.check_model(m, full_check=True)
    return m


def constructs():
    """input -> Clip(input, 0, 6) * HardSigmoid(GlobalAveragePool(input)), in the order OpenCV fuses."""
    g = Graph("constructs", False)
    x = g.node("Clip", ["input", g.weight("clip.min", np.array(0.0)), g.weight("clip.max", np.array(6.0))])
    gate = g.node("HardSigmoid", [g.node("GlobalAveragePool", ["input"])], alpha=HARD_SIGMOID_SLOPE, beta=0.5)
    g.node("Mul", [x, gate], "output")
    return model(g, [f32("input", [1, 3, 255, 255])], [f32("output", [1, 3, 255, 255])])


def save(m, path):
    os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
    with open(path, "wb") as f:
        f.write(m.SerializeToString())


def main(args):
    if len(args) == 2 and args[0] == "standins":
        save(backbone(), os.path.join(args[1], "backbone.onnx"))
        save(head(), os.path.join(args[1], "head.onnx"))
    elif len(args) >= 3 and len(args) % 2 == 1 and args[0] == "rewrite":
        for source, target in zip(args[1::2], args[2::2]):
            try:
                m = onnx.load(source)
            except Exception as e:  # a missing or unreadable file
                sys.exit(f"nanotrack_models: {source}: {e}")
            save(rewrite(m, source), target)
    elif len(args) == 2 and args[0] == "constructs":
        save(constructs(), args[1])
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main(sys.argv[1:])
