// Reading the engine's answer as velko does: records split anywhere, arrays filled where they lie.

import { test } from "node:test";
import assert from "node:assert/strict";

import { ResponseReader } from "../../cli/engine-protocol.mjs";
import { seededRandom } from "../support/seeded-random.mjs";

/** One answer as the engine writes it: progress records, then the result record. */
function answer({ progress = [0.5], state = 1, reason = "", numFrames = 3, arrays }) {
    const parts = progress.map((p) => {
        const record = Buffer.alloc(5);
        record[0] = "P".charCodeAt(0);
        record.writeFloatLE(p, 1);
        return record;
    });
    const reasonBytes = Buffer.from(reason, "utf8");
    const head = Buffer.alloc(9);
    head[0] = "R".charCodeAt(0);
    head.writeInt32LE(state, 1);
    head.writeUInt32LE(reasonBytes.length, 5);
    const fields = Buffer.alloc(20);
    fields.writeInt32LE(numFrames, 0);
    fields.writeFloatLE(0.25, 4);
    fields.writeFloatLE(1, 8);
    fields.writeDoubleLE(0, 12);
    parts.push(head, reasonBytes, fields);
    for (const values of arrays) {
        const count = Buffer.alloc(8);
        count.writeBigUInt64LE(BigInt(values.length));
        parts.push(count, Buffer.from(Float32Array.from(values).buffer));
    }
    return Buffer.concat(parts);
}

const counting = (n, from) => Array.from({ length: n }, (_, i) => from + i);
const RESULT = {
    numFrames: 3,
    reason: "naïve",
    arrays: [counting(3 * 88, 0), counting(3 * 88, 1000), counting(3 * 264, 2000), counting(7, 5000)],
};

/** The answer cut at the given sizes in turn (the last size repeats), as a pipe may deliver it. */
function readInPieces(bytes, sizes) {
    const heard = [];
    const reader = new ResponseReader((p) => heard.push(p));
    for (let at = 0, i = 0; at < bytes.length; i++) {
        const size = sizes[Math.min(i, sizes.length - 1)];
        // A fresh buffer each time: nothing may rely on the pieces sharing memory.
        reader.push(Buffer.from(bytes.subarray(at, at + size)));
        at += size;
    }
    return { reader, heard };
}

test("an answer read in pieces of any size gives the same result", () => {
    const bytes = answer({ ...RESULT, progress: [0.1, 0.75] });
    const random = seededRandom(7);
    const cuts = {
        whole: [bytes.length],
        "one byte at a time": [1],
        "three bytes": [3],
        "odd sizes": Array.from({ length: 400 }, () => 1 + Math.floor(random() * 97)),
    };
    for (const [name, sizes] of Object.entries(cuts)) {
        const { reader, heard } = readInPieces(bytes, sizes);
        const result = reader.finish();
        assert.deepEqual(heard, [Math.fround(0.1), 0.75], name);
        assert.equal(result.state, "done", name);
        assert.equal(result.reason, "naïve", name);
        assert.equal(result.numFrames, 3, name);
        assert.equal(result.tuning, 0.25, name);
        for (const [k, values] of RESULT.arrays.entries()) {
            const got = [result.frames, result.onsets, result.contours, result.stemAudio][k];
            assert.ok(got instanceof Float32Array, name);
            assert.deepEqual(Array.from(got), values, `${name}: array ${k}`);
        }
    }
});

test("an answer that is cut short, corrupt or inconsistent is an error, never a result", () => {
    const good = answer(RESULT);
    const hugeCount = Buffer.from(good);
    // The first array's count follows the record's fixed fields and the reason.
    hugeCount.writeBigUInt64LE(2n ** 40n, 1 + 8 + Buffer.byteLength("naïve") + 20);
    const cases = [
        ["nothing at all", Buffer.alloc(0), /no result/],
        ["progress only", answer({ ...RESULT }).subarray(0, 5), /no result/],
        ["cut inside the last array", good.subarray(0, good.length - 3), /ended early/],
        ["cut inside the reason", good.subarray(0, 5 + 9 + 2), /ended early/],
        ["not a record", Buffer.from("Xjunk"), /not a result/],
        ["a count no result has", hugeCount, /impossible size/],
        ["rows that disagree with the arrays", answer({ ...RESULT, numFrames: 4 }), /do not match/],
        ["an unknown state", answer({ ...RESULT, state: 9 }), /unknown state/],
    ];
    for (const [name, bytes, error] of cases) {
        const { reader } = readInPieces(bytes, [5]);
        assert.throws(() => reader.finish(), error, name);
    }
});

test("a failed job's answer carries its reason and may hold no arrays' values", () => {
    const bytes = answer({ state: 2, reason: "unsupported audio format", numFrames: 0, arrays: [[], [], [], []] });
    const result = readInPieces(bytes, [2]).reader.finish();
    assert.equal(result.state, "failed");
    assert.equal(result.reason, "unsupported audio format");
    assert.equal(result.frames.length, 0);
});
