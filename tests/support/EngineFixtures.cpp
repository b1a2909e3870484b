#include "support/EngineFixtures.h"

#include "support/TestSupport.h"

#include <cmath>
#include <cstdint>
#include <fstream>
#include <sstream>

namespace testsupport {

std::string shellQuote(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

std::string makeMedia(const std::string& dir, const std::string& name, const std::string& args) {
    const std::string path = dir + "/" + name;
    const std::string cmd = "ffmpeg -nostdin -y -loglevel error " + args + " " + shellQuote(path) + " 2>&1";
    std::string out;
    return runCommand(cmd, &out) == 0 ? path : std::string();
}

std::vector<std::pair<std::string, std::string>> framemd5Entries(const std::string& text, int stream) {
    std::vector<std::pair<std::string, std::string>> entries;
    std::istringstream in(text);
    std::string line;
    const std::string prefix = std::to_string(stream) + ",";
    while (std::getline(in, line)) {
        if (line.rfind(prefix, 0) != 0) continue;
        std::vector<std::string> cols;
        std::istringstream ls(line);
        std::string col;
        while (std::getline(ls, col, ',')) {
            const auto b = col.find_first_not_of(' ');
            cols.push_back(b == std::string::npos ? std::string() : col.substr(b));
        }
        if (cols.size() == 6) entries.emplace_back(cols[4], cols[5]);
    }
    return entries;
}

std::vector<int16_t> readPcm16(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::vector<int16_t> samples(bytes.size() / 2);
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] =
            static_cast<int16_t>(static_cast<uint8_t>(bytes[2 * i]) | (static_cast<uint8_t>(bytes[2 * i + 1]) << 8));
    return samples;
}

double snrDb(const std::vector<int16_t>& reference, const std::vector<int16_t>& test) {
    const size_t n = std::min(reference.size(), test.size());
    double signal = 0, noise = 0;
    for (size_t i = 0; i < n; ++i) {
        signal += static_cast<double>(reference[i]) * reference[i];
        const double d = static_cast<double>(reference[i]) - test[i];
        noise += d * d;
    }
    if (noise == 0) return 1000;
    return 10 * std::log10(signal / noise);
}

} // namespace testsupport
