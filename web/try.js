// Sends the expression to the calculators the way they expect it: as the
// raw query text or the raw request body, with nothing decoded on their side.
"use strict";

// What may stand in a URL's query as it is (RFC 3986 pchar, "/" and "?").
const queryCharacter = /[A-Za-z0-9\-._~!$&'()*+,;=:@/?]/;

// Keeps `+`, `-` and every other allowed character, and a `%` that starts a
// valid escape; percent-encodes the rest as UTF-8.
function toQuery(text) {
	let query = "";
	for (let i = 0; i < text.length; i++) {
		const c = text[i];
		if (c === "%" && /^[0-9A-Fa-f]{2}$/.test(text.slice(i + 1, i + 3))) {
			query += c;
		} else if (queryCharacter.test(c)) {
			query += c;
		} else {
			const codePoint = text.codePointAt(i);
			const character = String.fromCodePoint(codePoint);
			query += encodeURIComponent(character);
			i += character.length - 1;
		}
	}
	return query;
}

function shellQuote(text) {
	return "'" + text.replaceAll("'", "'\\''") + "'";
}

// The leading number as sscanf's %f reads it: blanks, a sign, then a
// decimal, hexadecimal, infinity or NaN form.
const leadingNumber =
	/^[ \t\n\v\f\r]*[+-]?(?:0[xX](?:[0-9a-fA-F]+\.?[0-9a-fA-F]*|\.[0-9a-fA-F]+)(?:[pP][+-]?[0-9]+)?|(?:[0-9]+\.?[0-9]*|\.[0-9]+)(?:[eE][+-]?[0-9]+)?|[iI][nN][fF](?:[iI][nN][iI][tT][yY])?|[nN][aA][nN](?:\([0-9A-Za-z_]*\))?)/;

// Why the text a program received has no operator it knows.
function operatorProblem(text) {
	const number = leadingNumber.exec(text);
	if (!number) {
		return "it does not start with a number";
	}
	const digits = number[0].trim();
	const first = digits.length > 16 ? digits.slice(0, 12) + "…" : digits;
	const operator = text[number[0].length];
	if (operator === undefined || operator === "\n" || operator === "\r") {
		return "nothing follows the first number, " + first;
	}
	if (/\s/.test(operator)) {
		return "the blank right after " + first + " is read as the operator, and only + and - are known";
	}
	const what =
		operator === "%" ? "“%” (the start of a percent-encoded character)" : "“" + operator + "”";
	return "the " + what + " right after " + first + " is read as the operator, and only + and - are known";
}

// The text formcalc reads: the body cut to the 99 bytes its buffer holds,
// up to the first line feed.
function formcalcLine(body) {
	const bytes = new TextEncoder().encode(body);
	const line = new TextDecoder().decode(bytes.slice(0, 99)).split("\n")[0];
	const cut = bytes.length > 99 && !body.slice(0, line.length + 1).includes("\n");
	return { line, cut };
}

function explain(method, sent, answer) {
	switch (answer) {
		case "error":
			return sent === ""
				? "error: querycalc got no query."
				: "error: querycalc found no sum or difference in " + sent + ": " + operatorProblem(sent) + ".";
		case "error1":
			return "error1: formcalc was told no length of the body (no CONTENT_LENGTH).";
		case "error2":
			return "error2: the body formcalc was promised was empty or could not be read.";
		case "error3": {
			const { line, cut } = formcalcLine(sent);
			return (
				"error3: formcalc found no sum or difference in the body: " +
				(cut ? "it reads only the first 99 bytes, and there " : "") +
				operatorProblem(line) +
				"."
			);
		}
		case "":
			return method === "POST"
				? "An empty answer: the body was 0 bytes long, so formcalc had nothing to read."
				: "An empty answer.";
		default:
			return "";
	}
}

// Fills an element with text pieces: a string stands as it is, [text, kind]
// goes in a span of that class ("path" never breaks, "anywhere" breaks
// where it must), and null is a place where a line may break.
function fillPieces(element, pieces) {
	element.replaceChildren();
	for (const piece of pieces) {
		if (piece === null) {
			element.append(document.createElement("wbr"));
		} else if (typeof piece === "string") {
			element.append(piece);
		} else {
			const span = document.createElement("span");
			span.className = piece[1];
			span.textContent = piece[0];
			element.append(span);
		}
	}
}

const form = document.getElementById("calculator");
const expression = document.getElementById("expression");
const result = document.getElementById("result");
const requestLine = document.getElementById("request-line");
const statusField = document.getElementById("status");
const bodyField = document.getElementById("body");
const explanation = document.getElementById("explanation");
const encodingNote = document.getElementById("encoding-note");
const curlCommand = document.getElementById("curl-command");

// On a small screen the answer lies below the buttons; bring it up.
function showAnswer() {
	const box = bodyField.getBoundingClientRect();
	if (box.top < 0 || box.bottom > window.innerHeight) {
		const reduce = window.matchMedia("(prefers-reduced-motion: reduce)").matches;
		result.scrollIntoView({ block: "start", behavior: reduce ? "auto" : "smooth" });
	}
}

async function send(method, pathname, query, body, note) {
	const path = query === undefined ? pathname : pathname + "?" + query;
	fillPieces(
		requestLine,
		query === undefined
			? [method + " ", [pathname, "path"]]
			: [method + " ", [pathname + "?", "path"], null, [query, "anywhere"]],
	);
	statusField.textContent = "waiting…";
	bodyField.textContent = "";
	explanation.hidden = true;
	encodingNote.hidden = !note;
	encodingNote.textContent = note || "";

	const origin = window.location.origin;
	const quotedUrl = shellQuote(origin + path);
	const pathEnd = 1 + origin.length + pathname.length + (query === undefined ? 0 : 1);
	const tail = quotedUrl.slice(pathEnd);
	const urlPieces = [[quotedUrl.slice(0, 1 + origin.length), "path"], null];
	if (query === undefined) {
		urlPieces.push([quotedUrl.slice(1 + origin.length), "path"]);
	} else {
		urlPieces.push([quotedUrl.slice(1 + origin.length, pathEnd), "path"], null, [tail, "anywhere"]);
	}
	fillPieces(
		curlCommand,
		body === undefined
			? ["curl ", ...urlPieces]
			: ["curl --data-binary ", [shellQuote(body), "anywhere"], " ", ...urlPieces],
	);

	try {
		const response = await fetch(path, {
			method,
			body,
			headers: body === undefined ? {} : { "Content-Type": "text/plain" },
			cache: "no-store",
		});
		const text = await response.text();
		statusField.textContent = response.status + " " + response.statusText;
		bodyField.textContent = text;
		bodyField.dataset.empty = text === "" ? "yes" : "no";
		explanation.textContent = explain(method, body === undefined ? query : body, text);
		explanation.hidden = explanation.textContent === "";
	} catch (error) {
		statusField.textContent = "no answer: " + error.message;
	}
	showAnswer();
}

form.addEventListener("submit", (event) => {
	event.preventDefault();
	const query = toQuery(expression.value);
	const note =
		query === expression.value
			? ""
			: "Some characters could not stand in a URL and were percent-encoded; querycalc receives the query " +
			  query +
			  " and does not decode it.";
	send("GET", "/cgi-bin/querycalc", query, undefined, note);
});

document.getElementById("send-post").addEventListener("click", () => {
	send("POST", "/cgi-bin/formcalc", undefined, expression.value, "");
});
