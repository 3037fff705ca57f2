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

const form = document.getElementById("calculator");
const expression = document.getElementById("expression");
const requestLine = document.getElementById("request-line");
const statusField = document.getElementById("status");
const bodyField = document.getElementById("body");
const encodingNote = document.getElementById("encoding-note");
const curlCommand = document.getElementById("curl-command");

async function send(method, path, body, note) {
	requestLine.textContent = method + " " + path;
	statusField.textContent = "waiting…";
	bodyField.textContent = "";
	encodingNote.hidden = !note;
	encodingNote.textContent = note || "";
	const url = new URL(path, window.location.href).href;
	curlCommand.value =
		body === undefined
			? "curl " + shellQuote(url)
			: "curl --data-binary " + shellQuote(body) + " " + shellQuote(url);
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
	} catch (error) {
		statusField.textContent = "no answer: " + error.message;
	}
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
	send("GET", "/cgi-bin/querycalc?" + query, undefined, note);
});

document.getElementById("send-post").addEventListener("click", () => {
	send("POST", "/cgi-bin/formcalc", expression.value, "");
});
