/*
 * Makes blocking HTTP requests through libcurl, one fresh handle per call, and collects body,
 * status and timing. A plain request gives curl the whole body at once, while a slow upload has
 * curl pull it through a read callback that sleeps between pieces and notes when each was handed
 * over. A transfer that fails leaves status at 0 and fills transport_error instead; an HTTP error
 * such as 404 counts as a completed transfer.
 */
#include "http_client.h"

#include <algorithm>
#include <chrono>
#include <numeric>
#include <thread>

#include <curl/curl.h>

namespace {

std::size_t append_body(char *data, std::size_t size, std::size_t count, void *body)
{
	static_cast<std::string *>(body)->append(data, size * count);
	// Curl aborts the transfer if this differs from the number of bytes it offered.
	return size * count;
}

// The state of a slow upload's read callback.
struct piece_reader {
	// Borrowed: the vector must outlive the transfer.
	const std::vector<std::string> *pieces;
	int pause_ms;
	std::size_t next = 0;
	std::size_t offset = 0;
	std::chrono::steady_clock::time_point last_sent{};
};

// Gives curl the current piece, waiting `pause_ms` before each later one
// starts: curl sends what it gets before it asks again.
std::size_t read_piece(char *buffer, std::size_t size, std::size_t count, void *state)
{
	auto &reader = *static_cast<piece_reader *>(state);
	// Returning 0 tells curl the body is over, so each piece must hold at least one byte.
	if (reader.next == reader.pieces->size()) {
		return 0;
	}
	// The offset is 0 only at the start of a piece, so one that needs several calls is not paused
	// midway.
	if (reader.offset == 0 && reader.next > 0) {
		std::this_thread::sleep_for(std::chrono::milliseconds(reader.pause_ms));
	}
	const std::string &piece = (*reader.pieces)[reader.next];
	// With a 65536-byte buffer, a 100000-byte piece goes out as 65536 and then 34464 bytes.
	const std::size_t taken = std::min(size * count, piece.size() - reader.offset);
	std::copy_n(piece.data() + reader.offset, taken, buffer);
	reader.offset += taken;
	if (reader.offset == piece.size()) {
		reader.offset = 0;
		++reader.next;
		// Overwritten after each piece, so it ends up as the time the last one was handed to curl.
		reader.last_sent = std::chrono::steady_clock::now();
	}
	return taken;
}

} // namespace

slow_upload http_post_in_pieces(const std::string &url, const std::vector<std::string> &pieces, int pause_ms,
                                body_framing framing)
{
	slow_upload upload;
	piece_reader reader{&pieces, pause_ms};
	const curl_off_t size = std::accumulate(
	        pieces.begin(), pieces.end(), curl_off_t{0},
	        [](curl_off_t sum, const std::string &piece) { return sum + static_cast<curl_off_t>(piece.size()); });
	CURL *curl = curl_easy_init();
	// A header name with no value removes that header, so curl does not wait for a 100 reply
	// before sending the body.
	curl_slist *headers = curl_slist_append(nullptr, "Expect:");
	headers = curl_slist_append(headers, "Content-Type: text/plain");
	if (framing == body_framing::chunked) {
		headers = curl_slist_append(headers, "Transfer-Encoding: chunked");
	}
	char error[CURL_ERROR_SIZE] = {};
	curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
	curl_easy_setopt(curl, CURLOPT_POST, 1L);
	curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
	curl_easy_setopt(curl, CURLOPT_READFUNCTION, read_piece);
	curl_easy_setopt(curl, CURLOPT_READDATA, &reader);
	// Only this framing announces the total; a chunked body ends when read_piece returns 0.
	if (framing == body_framing::content_length) {
		curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, size);
	}
	curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, append_body);
	curl_easy_setopt(curl, CURLOPT_WRITEDATA, &upload.response.body);
	curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
	curl_easy_setopt(curl, CURLOPT_TIMEOUT, 20L);
	if (curl_easy_perform(curl) == CURLE_OK) {
		// Taken first, so the lookups below don't add to the measured time.
		const auto ended = std::chrono::steady_clock::now();
		curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &upload.response.status);
		curl_easy_getinfo(curl, CURLINFO_TOTAL_TIME, &upload.response.seconds);
		upload.seconds_after_last_piece = std::chrono::duration<double>(ended - reader.last_sent).count();
	} else {
		upload.response.transport_error = error;
	}
	// Curl uses the list without copying it, so it is freed only after the transfer.
	curl_slist_free_all(headers);
	curl_easy_cleanup(curl);
	return upload;
}

http_response http_request(const std::string &url, const std::optional<std::string> &post_body,
                           body_framing framing)
{
	http_response response;
	CURL *curl = curl_easy_init();
	curl_slist *headers = nullptr;
	char error[CURL_ERROR_SIZE] = {};
	curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
	curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, append_body);
	curl_easy_setopt(curl, CURLOPT_WRITEDATA, &response.body);
	curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
	curl_easy_setopt(curl, CURLOPT_TIMEOUT, 20L);
	// An empty string still makes a POST, with a body of length 0; only nullopt makes a GET.
	if (post_body) {
		// Sent as it is, the way a script posts an expression; no
		// 100-continue round trip for large bodies.
		headers = curl_slist_append(headers, "Expect:");
		headers = curl_slist_append(headers, "Content-Type: text/plain");
		if (framing == body_framing::chunked) {
			headers = curl_slist_append(headers, "Transfer-Encoding: chunked");
		}
		curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
		// Curl keeps this pointer and does not copy the bytes, so post_body must stay alive until
		// the transfer ends. The explicit size below lets the body contain null bytes.
		curl_easy_setopt(curl, CURLOPT_POSTFIELDS, post_body->data());
		curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
		                 static_cast<curl_off_t>(post_body->size()));
	}
	if (curl_easy_perform(curl) == CURLE_OK) {
		curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
		const char *type = nullptr;
		curl_easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &type);
		// The pointer is null when the reply had no Content-Type, and otherwise belongs to the
		// handle, so the text is copied before cleanup.
		response.content_type = type != nullptr ? type : "";
		curl_easy_getinfo(curl, CURLINFO_TOTAL_TIME, &response.seconds);
	} else {
		response.transport_error = error;
	}
	curl_slist_free_all(headers);
	curl_easy_cleanup(curl);
	return response;
}
