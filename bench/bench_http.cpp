// An 8 MB binary download from the local web-service stand-in through the web connection
// (fixed fields, time limit, a byte vector copied once into an array of exact size), against a
// bare libcurl transfer of the same URL into a growing vector, in the same run. The ratio of
// the two rates is the connection's own cost; the heap counters show what each holds at its
// peak against the size of the answer.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "HeapCounter.h"
#include "legacy/webservice/WebConnection.h"
#include "sim/webservice/WebServiceStub.h"

namespace {

constexpr std::size_t kSize = 8u << 20;

const std::string& blobUrl() {
    static webstub::WebServiceStub stub(R"([{"path": "/blob", "size": )" + std::to_string(kSize) +
                                        "}]");
    static const std::string url = stub.httpUrl() + "/blob";
    return url;
}

void report(benchmark::State& state, std::int64_t peak) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
    state.counters["peak_MB"] = static_cast<double>(peak) / (1 << 20);
    state.counters["peak_per_size"] = static_cast<double>(peak) / kSize;
}

void BM_WebConnectionDownload(benchmark::State& state) {
    const std::string& url = blobUrl();
    Tether::WebConnection connection;
    std::int64_t peak = 0;
    for (auto _ : state) {
        const std::int64_t before = heapcount::startPeak();
        std::unique_ptr<unsigned char[]> data;
        std::uint32_t length = 0;
        connection.getBinaryFullPath(url, data, length);
        if (length != kSize) throw std::runtime_error("short download");
        peak = std::max(peak, heapcount::peakSince(before));
        benchmark::DoNotOptimize(data.get());
    }
    report(state, peak);
}
BENCHMARK(BM_WebConnectionDownload)->Unit(benchmark::kMillisecond)->UseRealTime();

std::size_t appendTo(char* data, std::size_t size, std::size_t count, void* user) {
    auto* out = static_cast<std::vector<unsigned char>*>(user);
    out->insert(out->end(), data, data + size * count);
    return size * count;
}

void BM_BareCurlDownload(benchmark::State& state) {
    const std::string& url = blobUrl();
    std::int64_t peak = 0;
    for (auto _ : state) {
        const std::int64_t before = heapcount::startPeak();
        std::vector<unsigned char> out;
        CURL* handle = curl_easy_init();
        curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
        curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, appendTo);
        curl_easy_setopt(handle, CURLOPT_WRITEDATA, &out);
        const CURLcode code = curl_easy_perform(handle);
        curl_easy_cleanup(handle);
        if (code != CURLE_OK || out.size() != kSize) throw std::runtime_error("bare download");
        peak = std::max(peak, heapcount::peakSince(before));
        benchmark::DoNotOptimize(out.data());
    }
    report(state, peak);
}
BENCHMARK(BM_BareCurlDownload)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
