#!/usr/bin/env node
// Writes a deterministic demo table as CSV (header row, UTF-8) to stdout or to a file:
//   node web/tools/make-demo-table.mjs ROWS [OUTPUT.csv]
// The same row count always gives the same bytes (a seeded generator, no clock, no Math.random).
import {createWriteStream} from 'node:fs';

const rows = Number.parseInt(process.argv[2] ?? '1000000', 10);
if (!Number.isSafeInteger(rows) || rows < 1) {
    console.error('usage: make-demo-table.mjs ROWS [OUTPUT.csv]');
    process.exit(2);
}
const out = process.argv[3] ? createWriteStream(process.argv[3]) : process.stdout;

// mulberry32: small, fast, and the same everywhere.
let seed = 0x5eed1234;
function random() {
    seed = (seed + 0x6d2b79f5) | 0;
    let t = seed;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
}
function normal() {
    const u = 1 - random();
    const v = random();
    return Math.sqrt(-2 * Math.log(u)) * Math.cos(2 * Math.PI * v);
}
function pick(items, weights) {
    let r = random() * weights.total;
    for (let i = 0; i < items.length; ++i) {
        r -= weights[i];
        if (r < 0) return i;
    }
    return items.length - 1;
}
function weightsOf(list) {
    const w = list.slice();
    w.total = list.reduce((a, b) => a + b, 0);
    return w;
}

const regions = ['North', 'South', 'East', 'West', 'Central', 'Islands'];
const regionWeights = weightsOf([22, 18, 20, 16, 17, 7]);
const regionTemp = [8, 22, 15, 14, 16, 25];
const products = [
    'Tea', 'Coffee', 'Juice', 'Water', 'Soda', 'Milk', 'Rice', 'Noodles', 'Bread', 'Snacks',
    'Fruit', 'Cheese'
];
const productWeights = weightsOf([9, 11, 7, 10, 8, 6, 9, 8, 10, 12, 6, 4]);
const productPrice = [4, 5, 3, 1, 2, 2.5, 6, 3.5, 3, 2.2, 4.5, 8];
const channels = ['store', 'online', 'phone'];
const channelWeights = weightsOf([60, 32, 8]);

const header = 'id,region,product,channel,day,quantity,unit_price,revenue,discount,temperature\n';
const chunk = [];
let pending = header;
function flush(force) {
    if (pending.length > (1 << 20) || force) {
        chunk.push(pending);
        pending = '';
    }
}

async function main() {
    for (let i = 0; i < rows; ++i) {
        const r = pick(regions, regionWeights);
        const p = pick(products, productWeights);
        const c = pick(channels, channelWeights);
        const day = 1 + Math.floor(random() * 365);
        const season = Math.cos(((day - 200) / 365) * 2 * Math.PI);
        const quantity = 1 + Math.floor(-Math.log(1 - random()) * (c === 1 ? 9 : 5));
        const unitPrice = productPrice[p] * Math.exp(0.25 * normal());
        const discount = random() < 0.6 ? 0 : Math.round(random() * 6) * 0.05;
        const revenue = quantity * unitPrice * (1 - discount);
        const temperature = regionTemp[r] + 9 * season + 3 * normal();
        // One cell in fifty has no temperature reading: a missing value.
        const temp = random() < 0.02 ? '' : temperature.toFixed(1);
        pending += `${i},${regions[r]},${products[p]},${channels[c]},${day},${quantity},` +
            `${unitPrice.toFixed(2)},${revenue.toFixed(2)},${discount.toFixed(2)},${temp}\n`;
        flush(false);
        if (chunk.length) {
            const text = chunk.shift();
            if (!out.write(text)) await new Promise((resolve) => out.once('drain', resolve));
        }
    }
    flush(true);
    for (const text of chunk) out.write(text);
    if (out !== process.stdout) await new Promise((resolve) => out.end(resolve));
}
await main();
