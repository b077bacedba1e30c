// The charting library: Observable Plot and d3, loaded by index.html from their own
// distribution files under /node_modules (plain scripts that define the globals Plot and d3).
export const Plot = globalThis.Plot;
export const d3 = globalThis.d3;
if (!Plot || !d3) throw new Error('Observable Plot or d3 is missing: run scripts/setup-web.sh');
