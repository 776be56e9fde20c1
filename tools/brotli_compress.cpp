// Build-time tool: compresses standard input into one brotli stream on standard output
// (quality 11, window 22 bits), for the embedded asset table.
#include <brotli/encode.h>

#include <cstdint>
#include <cstdio>
#include <vector>

int main() {
    std::vector<std::uint8_t> input;
    std::uint8_t chunk[65536];
    std::size_t got = 0;
    while ((got = std::fread(chunk, 1, sizeof chunk, stdin)) > 0)
        input.insert(input.end(), chunk, chunk + got);
    if (std::ferror(stdin)) {
        std::fputs("brotli_compress: cannot read standard input\n", stderr);
        return 1;
    }

    std::size_t size = BrotliEncoderMaxCompressedSize(input.size());
    if (size == 0) size = input.size() + 1024;  // the bound is unknown for very large inputs
    std::vector<std::uint8_t> output(size);
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, 22, BROTLI_MODE_GENERIC, input.size(),
                               input.data(), &size, output.data())) {
        std::fputs("brotli_compress: compression failed\n", stderr);
        return 1;
    }
    if (std::fwrite(output.data(), 1, size, stdout) != size || std::fflush(stdout) != 0) {
        std::fputs("brotli_compress: cannot write standard output\n", stderr);
        return 1;
    }
    return 0;
}
