/*
 * Performs one blocking HTTP exchange on a fresh libcurl handle: the options are set first, the
 * transfer then fills the body through a callback, and status, type and time are read back only if
 * it succeeded.
 */
#include "http_client.h"

#include <curl/curl.h>

namespace {

// libcurl may call this several times per response, and returning a count other than size * count
// would make it abort the transfer.
std::size_t append_body(char *data, std::size_t size, std::size_t count, void *body)
{
	static_cast<std::string *>(body)->append(data, size * count);
	return size * count;
}

} // namespace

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
	if (post_body) {
		// Sent as it is, the way a script posts an expression; no
		// 100-continue round trip for large bodies.
		headers = curl_slist_append(headers, "Expect:");
		headers = curl_slist_append(headers, "Content-Type: text/plain");
		if (framing == body_framing::chunked) {
			headers = curl_slist_append(headers, "Transfer-Encoding: chunked");
		}
		curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
		// libcurl keeps this pointer without copying, so post_body must outlive the transfer; the
		// explicit size lets it hold zero bytes.
		curl_easy_setopt(curl, CURLOPT_POSTFIELDS, post_body->data());
		curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
		                 static_cast<curl_off_t>(post_body->size()));
	}
	if (curl_easy_perform(curl) == CURLE_OK) {
		curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
		const char *type = nullptr;
		curl_easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &type);
		// The handle owns the string, so it is copied before cleanup.
		response.content_type = type != nullptr ? type : "";
		curl_easy_getinfo(curl, CURLINFO_TOTAL_TIME, &response.seconds);
	} else {
		response.transport_error = error;
	}
	curl_slist_free_all(headers);
	curl_easy_cleanup(curl);
	return response;
}
