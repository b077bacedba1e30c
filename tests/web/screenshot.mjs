// Takes web/screenshot.png: the front end on the 1,000,000-row demo table with a brush on
// unit_price and one region chosen, the pointer over the scatter plot.
//   DM_SERVER_BIN=build/dm_server node tests/web/screenshot.mjs
import path from 'node:path';
import {launchBrowser, prepareDemo, repoRoot, settled, startServer} from './lib/harness.mjs';

const server = await startServer();
const browser = await launchBrowser();
try {
    const demo = prepareDemo(path.join(repoRoot, 'var/demo'), 1000000,
                             path.join(server.dir, 'tables.json'));
    const page = await browser.context.newPage();
    await page.setViewportSize({width: 1280, height: 1300});
    await page.goto(`${server.origin}/#table=${encodeURIComponent(demo.big)}`);
    await settled(page);
    const overlay =
        await page.locator('.chart-card[data-column="unit_price"] .brush .overlay').boundingBox();
    const y = overlay.y + overlay.height / 2;
    await page.mouse.move(overlay.x + overlay.width * 0.18, y);
    await page.mouse.down();
    await page.mouse.move(overlay.x + overlay.width * 0.42, y, {steps: 3});
    await page.mouse.up();
    await page.waitForFunction(() => window.dmApp.state.brushes.unit_price);
    await settled(page);
    await page.evaluate(() => window.dmApp.setBrush('region', {values: ['North', 'East']}));
    await settled(page);
    const plot = await page.locator('.scatter-card .plot svg').boundingBox();
    await page.mouse.move(plot.x + plot.width * 0.45, plot.y + plot.height * 0.55);
    await page.waitForFunction(() => document.querySelector('.scatter-card').dataset.nearestRow > '',
                               null, {timeout: 10000})
        .catch(async () => console.log(await page.locator('.nearest').textContent()));
    await settled(page);
    await page.screenshot({path: path.join(repoRoot, 'web/screenshot.png')});
} finally {
    await browser.close();
    await server.stop();
}
