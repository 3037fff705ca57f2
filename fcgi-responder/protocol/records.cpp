/*
 * Converts record headers between their 8 wire bytes and numbers, high byte first, without
 * checking version or type.
 */
#include "protocol/records.h"

namespace fcgi {

// Needs at least 7 readable bytes; the eighth is ignored. Bytes 0x01 and 0x02 at positions 4 and 5
// give a length of 258.
record_header decode_header(const std::uint8_t *bytes)
{
	record_header header;
	header.version = bytes[0];
	header.type = bytes[1];
	header.request_id = static_cast<std::uint16_t>((bytes[2] << 8U) | bytes[3]);
	header.content_length = static_cast<std::uint16_t>((bytes[4] << 8U) | bytes[5]);
	header.padding_length = bytes[6];
	return header;
}

void encode_header(std::uint8_t *out, std::uint8_t type, std::uint16_t request_id,
                   std::uint16_t content_length)
{
	out[0] = version_1;
	out[1] = type;
	out[2] = static_cast<std::uint8_t>(request_id >> 8U);
	out[3] = static_cast<std::uint8_t>(request_id & 0xFFU);
	out[4] = static_cast<std::uint8_t>(content_length >> 8U);
	out[5] = static_cast<std::uint8_t>(content_length & 0xFFU);
	out[6] = 0;
	out[7] = 0;
}

} // namespace fcgi
