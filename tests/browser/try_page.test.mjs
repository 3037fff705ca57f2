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
		curl: await page.locator("#curl-command").textContent(),
		explanation: (await page.locator("#explanation").isVisible())
			? await page.locator("#explanation").textContent()
			: "",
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

pageTest("each error answer is explained, and so is the blank read as the operator", async () => {
	await openPage();
	const cases = [
		{ expression: "3 +4", button: "#send-post", body: "error3", why: /blank right after 3 is read as the operator/ },
		{ expression: "3 +4", button: "#send-get", body: "error", why: /“%”.* right after 3 is read as the operator/ },
		{ expression: "5*3", button: "#send-get", body: "error", why: /“\*” right after 5 is read as the operator/ },
		{ expression: "x", button: "#send-post", body: "error3", why: /does not start with a number/ },
		{ expression: "1".repeat(150) + "+1", button: "#send-post", body: "error3", why: /only the first 99 bytes.*nothing follows/ },
		{ expression: "", button: "#send-get", body: "error", why: /querycalc got no query/ },
		{ expression: "", button: "#send-post", body: "", why: /0 bytes long/ },
		{ expression: "3+4", button: "#send-get", body: "7.000000", why: /^$/ },
	];
	for (const { expression, button, body, why } of cases) {
		const shown = await ask(expression, button);
		assert.equal(shown.body, body, `${button} ${expression}`);
		assert.match(shown.explanation, why, `${button} ${expression}`);
	}

	// Answers the page cannot provoke itself are explained beside it.
	const meanings = {
		error: /querycalc.*no query.*not \+ or -/s,
		error1: /formcalc.*no CONTENT_LENGTH/s,
		error2: /formcalc.*body was empty or could not be read/s,
		error3: /formcalc.*right after the first number in the body is not \+ or -/s,
	};
	for (const [answer, meaning] of Object.entries(meanings)) {
		const term = page.locator("#meanings dt", { has: page.locator("code", { hasText: new RegExp(`^${answer}$`) }) });
		assert.equal(await term.count(), 1, `${answer} is explained`);
		const text = await term.locator("xpath=following-sibling::dd[1]").textContent();
		assert.match(text.replace(/\s+/g, " "), meaning);
	}
	assert.match((await page.locator("#meanings").textContent()).replace(/\s+/g, " "), /in 3 \+4 that is the blank/);
});

// The parts of a URL that must not break: the programs' paths in the
// buttons, the request line and the curl command.
async function brokenPaths() {
	return page.evaluate(() =>
		[...document.querySelectorAll(".path")]
			.filter((element) => element.getClientRects().length > 1)
			.map((element) => element.textContent),
	);
}

pageTest("labels and commands break between the parts of a URL, never inside a path", async () => {
	for (const width of [320, 360, 1024]) {
		await openPage({ width, height: 740 });
		for (const [expression, button] of [
			["3+4", "#send-post"],
			["3+4", "#send-get"],
			["1".repeat(150) + "+1", "#send-get"],
			["1".repeat(150) + "+1", "#send-post"],
		]) {
			const shown = await ask(expression, button);
			assert.ok(shown.curl.endsWith("/cgi-bin/" + (button === "#send-get" ? `querycalc?${expression}'` : "formcalc'")));
			assert.deepEqual(await brokenPaths(), [], `at ${width} px, ${button} ${expression.length} characters`);
			const overflow = await page.evaluate(() => document.documentElement.scrollWidth > window.innerWidth);
			assert.equal(overflow, false, `no sideways scrolling at ${width} px`);
		}
		if (width === 320) {
			await keepScreenshot("try-page-narrow-long.png");
		}
		await page.close();
		page = undefined;
	}
});

pageTest("the page loads without a console error or a failed request, favicon included", async () => {
	page = await browser.newPage();
	const problems = [];
	page.on("console", (message) => {
		if (message.type() === "error") {
			problems.push("console: " + message.text());
		}
	});
	page.on("pageerror", (error) => problems.push("page: " + error.message));
	page.on("response", (response) => {
		if (response.status() >= 400) {
			problems.push(`${response.status()} ${response.url()}`);
		}
	});
	page.on("requestfailed", (request) => problems.push("failed: " + request.url()));
	await page.goto(baseUrl + "/", { waitUntil: "networkidle" });
	const icon = await page.evaluate(() => document.querySelector("link[rel=icon]")?.href);
	assert.ok(icon, "the page names an icon");
	const fetched = await page.request.get(icon);
	assert.equal(fetched.status(), 200, icon);
	assert.equal(fetched.headers()["content-type"], "image/svg+xml");
	await ask("3+4", "#send-get");
	assert.deepEqual(problems, []);
});

// WCAG's contrast ratio of two computed CSS colours.
function contrast(first, second) {
	const luminance = (color) => {
		const [r, g, b] = color
			.match(/[\d.]+/g)
			.slice(0, 3)
			.map((channel) => {
				const c = Number(channel) / 255;
				return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
			});
		return 0.2126 * r + 0.7152 * g + 0.0722 * b;
	};
	const [light, dark] = [luminance(first), luminance(second)].sort((a, b) => b - a);
	return (light + 0.05) / (dark + 0.05);
}

pageTest("the keyboard focus ring stands out from the page in light and dark schemes", async () => {
	for (const colorScheme of ["light", "dark"]) {
		page = await browser.newPage({ colorScheme });
		await page.goto(baseUrl + "/");
		await page.keyboard.press("Tab");
		const { outline, style, background } = await page.evaluate(() => {
			const focused = getComputedStyle(document.activeElement);
			return {
				outline: focused.outlineColor,
				style: focused.outlineStyle,
				background: getComputedStyle(document.body).backgroundColor,
			};
		});
		assert.equal(style, "solid", colorScheme);
		const ratio = contrast(outline, background);
		assert.ok(ratio >= 3, `${colorScheme}: focus ring ${outline} on ${background} has contrast ${ratio.toFixed(2)}`);
		if (colorScheme === "dark") {
			await keepScreenshot("try-page-dark-focus.png");
		}
		await page.close();
		page = undefined;
	}
});

pageTest("on a phone the answer is brought into view after a tap", async () => {
	page = await browser.newPage({ viewport: { width: 360, height: 640 }, isMobile: true, hasTouch: true });
	await page.goto(baseUrl + "/");
	const inView = () =>
		page.evaluate(() => {
			const box = document.getElementById("body").getBoundingClientRect();
			return box.top >= 0 && box.bottom <= window.innerHeight;
		});
	assert.equal(await inView(), false, "the answer starts below the fold");
	const answer = page.waitForResponse((response) => response.url().includes("/cgi-bin/querycalc"));
	await page.locator("#send-get").tap();
	await answer;
	await page.waitForFunction(() => document.getElementById("body").textContent === "7.000000");
	await page.waitForFunction(() => {
		const box = document.getElementById("body").getBoundingClientRect();
		return box.top >= 0 && box.bottom <= window.innerHeight;
	});
	assert.equal(await inView(), true);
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

pageTest("the greeter link opens the greeting page, decoded from GB2312", async () => {
	await openPage();
	await Promise.all([page.waitForURL("**/cgi-bin/greeter"), page.getByRole("link", { name: /greeter/ }).click()]);
	assert.equal(await page.title(), "GREETER:CGI hello!");
	assert.equal(await page.evaluate(() => document.characterSet), "GBK");
	const greeting = await page.evaluate(() => document.querySelector("h1").textContent);
	assert.equal(greeting.trim(), "hello, 朵朵你好");
	await keepScreenshot("greeter.png");
});
