// Runs a fuzz target over files or folders of inputs, for builds without
// libFuzzer: the seed corpus then runs as an ordinary test.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size);

namespace {

void replay_file(const std::filesystem::path &path)
{
	std::ifstream in(path, std::ios::binary);
	const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
	// libFuzzer never passes a null pointer, even for an empty input.
	static const std::uint8_t empty_input = 0;
	LLVMFuzzerTestOneInput(bytes.empty() ? &empty_input
	                                     : reinterpret_cast<const std::uint8_t *>(bytes.data()),
	                       bytes.size());
}

} // namespace

int main(int argc, char **argv)
{
	std::size_t replayed = 0;
	for (int i = 1; i < argc; ++i) {
		const std::filesystem::path path = argv[i];
		if (std::filesystem::is_directory(path)) {
			for (const auto &entry : std::filesystem::recursive_directory_iterator(path)) {
				if (entry.is_regular_file()) {
					replay_file(entry.path());
					++replayed;
				}
			}
		} else {
			replay_file(path);
			++replayed;
		}
	}
	std::printf("replayed %zu inputs\n", replayed);
	return replayed > 0 ? 0 : 1;
}
