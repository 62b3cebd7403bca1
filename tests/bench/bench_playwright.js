// One round of the browser benchmark with Playwright: launch to first page, a short page
// visit and a 30000-px page visit (navigate, scroll, full-page screenshot), then the peak
// resident memory of this process. Prints one JSON line; browser_client_bench runs it.
//
//   node bench_playwright.js <base-url> <out-dir> <headless 0|1> [executable]
const { chromium } = require('playwright-core');
const path = require('path');

async function main() {
  const [base, outDir, headless, executable] = process.argv.slice(2);
  const ms = (start) => Number(process.hrtime.bigint() - start) / 1e6;

  let t = process.hrtime.bigint();
  const browser = await chromium.launch({ executablePath: executable || '/usr/bin/chromium', headless: headless === '1' });
  const context = await browser.newContext({ viewport: { width: 1370, height: 970 } });
  const first = await context.newPage();
  const launch = ms(t);

  const visit = async (page, url, file) => {
    const start = process.hrtime.bigint();
    await page.goto(url, { timeout: 30000, waitUntil: 'domcontentloaded' });
    await page.evaluate('window.scrollTo(0, document.body.scrollHeight)');
    await page.screenshot({ path: path.join(outDir, file), fullPage: true });
    return ms(start);
  };
  const shortVisit = await visit(first, base + '/short', 'pw-short.png');
  await first.close();
  const tallPage = await context.newPage();
  const tallVisit = await visit(tallPage, base + '/tall30000', 'pw-tall.png');
  await tallPage.close();
  await browser.close();
  const rssMb = process.resourceUsage().maxRSS / 1024;
  console.log(JSON.stringify({ launch, short: shortVisit, tall: tallVisit, rss: rssMb }));
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
