// Drives the try-it page in Debian's Chromium, headless, against ./serve at
// BASE_URL. On a failure it saves a screenshot in SCREENSHOT_DIR.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { mkdirSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { chromium } from "playwright-core";

const baseUrl = process.env.BASE_URL;
const screenshotDir = process.env.SCREENSHOT_DIR ?? tmpdir();
let browser;
let page;

before(async () => {
	assert.ok(baseUrl, "BASE_URL names the running ./serve");
	browser = await chromium.launch({
		executablePath: "/usr/bin/chromium",
		args: [
			"--no-sandbox",
			"--disable-gpu",
			"--disable-quic",
			"--no-first-run",
			"--disable-background-networking",
			"--disable-component-update",
			"--disable-sync",
		],
	});
});

after(async () => {
	await browser?.close();
});

// Keeps a picture of the page as a person sees it, for a look by eye.
async function keepScreenshot(name) {
	mkdirSync(screenshotDir, { recursive: true });
	await page.screenshot({ path: path.join(screenshotDir, name), fullPage: true });
}

// A test on a fresh page; when it fails, the page is saved as a screenshot
// named after the test before the failure is reported.
function pageTest(name, body) {
	test(name, async () => {
		try {
			await body();
		} catch (error) {
			if (page) {
				mkdirSync(screenshotDir, { recursive: true });
				const file = path.join(screenshotDir, `${name.replace(/\W+/g, "_")}.png`);
				await page.screenshot({ path: file, fullPage: true });
				console.log(`screenshot: ${file}`);
			}
			throw error;
		} finally {
			await page?.close();
			page = undefined;
		}
	});
}

async function openPage(viewport = { width: 1024, height: 768 }) {
	page = await browser.newPage({ viewport });
	await page.goto(baseUrl + "/");
	return page;
}

// Sends the expression with one of the two buttons and returns what the
// page shows once the answer is in.
async function ask(expression, button) {
	await page.getByLabel("Expression").fill(expression);
	const answer = page.waitForResponse((response) => response.url().includes("/cgi-bin/"));
	await page.locator(button).click();
	await answer;
	await page.waitForFunction(() => !document.getElementById("status").textContent.startsWith("waiting"));
	return {
		status: await page.locator("#status").textContent(),
		body: await page.locator("#body").textContent(),
		curl: await page.locator("#curl-command").inputValue(),
	};
}

pageTest("both actions evaluate expressions exactly as the programs answer them", async () => {
	await openPage();
	const cases = [
		{ expression: "3+4", get: "7.000000", post: "7.000000" },
		{ expression: "5*3", get: "error", post: "error3" },
		{ expression: "16777216+1", get: "16777216.000000", post: "16777216.000000" },
	];
	for (const { expression, get, post } of cases) {
		const byGet = await ask(expression, "#send-get");
		assert.equal(byGet.status, "200 OK", `GET ${expression}`);
		assert.equal(byGet.body, get, `GET ${expression}`);
		assert.equal(byGet.curl, `curl '${baseUrl}/cgi-bin/querycalc?${expression}'`);

		const byPost = await ask(expression, "#send-post");
		assert.equal(byPost.status, "200 OK", `POST ${expression}`);
		assert.equal(byPost.body, post, `POST ${expression}`);
		assert.equal(byPost.curl, `curl --data-binary '${expression}' '${baseUrl}/cgi-bin/formcalc'`);
	}
	await keepScreenshot("try-page-desktop.png");
});

pageTest("enter sends the query and a character a URL cannot hold is encoded and said so", async () => {
	await openPage();
	const field = page.getByLabel("Expression");
	await field.fill("3 +4");
	const answer = page.waitForResponse((response) => response.url().includes("/cgi-bin/querycalc"));
	await field.press("Enter");
	assert.ok((await answer).url().endsWith("/cgi-bin/querycalc?3%20+4"));
	await page.waitForFunction(() => document.getElementById("body").textContent !== "");
	assert.equal(await page.locator("#body").textContent(), "error");
	assert.match(await page.locator("#encoding-note").textContent(), /3%20\+4/);
});

pageTest("every control is reachable from the keyboard and labelled", async () => {
	await openPage({ width: 360, height: 740 });
	await page.keyboard.press("Tab");
	assert.equal(await page.evaluate(() => document.activeElement.id), "expression");
	await page.keyboard.press("Tab");
	assert.equal(await page.evaluate(() => document.activeElement.id), "send-get");
	await page.keyboard.press("Tab");
	assert.equal(await page.evaluate(() => document.activeElement.id), "send-post");
	await page.keyboard.press("Enter");
	await page.waitForFunction(() => document.getElementById("body").textContent === "7.000000");
	for (const id of ["expression", "curl-command"]) {
		assert.equal(await page.locator(`label[for="${id}"]`).count(), 1, `${id} has a label`);
	}
	const overflow = await page.evaluate(() => document.documentElement.scrollWidth > window.innerWidth);
	assert.equal(overflow, false, "no sideways scrolling at phone width");
	await keepScreenshot("try-page-phone.png");
});

pageTest("the greeter link opens the greeting page", async () => {
	await openPage();
	await Promise.all([page.waitForURL("**/cgi-bin/greeter"), page.getByRole("link", { name: /greeter/ }).click()]);
	assert.equal(await page.title(), "GREETER:CGI hello!");
});
