/*
 * Runs one blocking HTTP or HTTPS request through libcurl. perform checks the URL, prepares the
 * body file and header list, sets the options on a fresh handle and lets curl_easy_perform drive
 * the callbacks on the calling thread. The callbacks share one Transfer on perform's stack: onData
 * passes the answer's body on, onReadBody feeds an upload from a file, and onProgress enforces the
 * idle limit. Afterwards mapFailure turns libcurl's code into the numbers callers know.
 */
#include "platform/http/HttpExchange.h"

#include "platform/url/Url.h"

#include <curl/curl.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>

namespace platform {

namespace {

// libcurl's global set-up is not thread-safe: done once, before the first handle.
void initialiseOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct ListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

using Clock = std::chrono::steady_clock;

// The pointers are borrowed from perform, which outlasts the callbacks. bodyFile stays null unless
// a file is uploaded.
struct Transfer {
    CURL* handle = nullptr;
    const HttpExchange::Receiver* receiver = nullptr;
    const HttpExchange::BodyStart* bodyStart = nullptr;
    bool started = false;
    std::chrono::milliseconds idleTimeout{0};
    // Starts with the object, so time spent connecting counts as idle.
    Clock::time_point lastActivity = Clock::now();
    curl_off_t lastDown = 0;
    curl_off_t lastUp = 0;
    bool idleExpired = false;
    std::FILE* bodyFile = nullptr;
};

size_t onData(char* data, size_t size, size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    const size_t length = size * count;
    transfer->lastActivity = Clock::now();
    // The first chunk is the moment to report the start: the headers are in by then, so the status
    // is known, and the length if one was announced. libcurl does not pass on the bodies of
    // redirects it follows.
    if (!transfer->started) {
        transfer->started = true;
        if (*transfer->bodyStart) {
            long status = 0;
            curl_off_t announced = -1;
            curl_easy_getinfo(transfer->handle, CURLINFO_RESPONSE_CODE, &status);
            if (curl_easy_getinfo(transfer->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T,
                                  &announced) != CURLE_OK) {
                announced = -1;
            }
            (*transfer->bodyStart)(status, static_cast<std::int64_t>(announced));
        }
    }
    // Without a receiver the data is dropped but counted as taken, so the exchange goes on.
    if (length == 0 || !*transfer->receiver) {
        return length;
    }
    // A short count makes libcurl end the exchange with a write error.
    return (*transfer->receiver)(reinterpret_cast<const unsigned char*>(data), length) ? length : 0;
}

size_t onReadBody(char* buffer, size_t size, size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    const size_t read = std::fread(buffer, 1, size * count, transfer->bodyFile);
    // fread gives 0 both at the end and on an error. A 0 handed to libcurl means the body is
    // complete, so an error has to abort instead.
    if (read == 0 && std::ferror(transfer->bodyFile)) {
        return CURL_READFUNC_ABORT;
    }
    return read;
}

// The idle limit is checked here rather than with the library's low-speed limit, so that a
// peer that keeps sending, however slowly, never runs into it.
int onProgress(void* user, curl_off_t, curl_off_t downloaded, curl_off_t, curl_off_t uploaded) {
    auto* transfer = static_cast<Transfer*>(user);
    const Clock::time_point now = Clock::now();
    if (downloaded != transfer->lastDown || uploaded != transfer->lastUp) {
        transfer->lastDown = downloaded;
        transfer->lastUp = uploaded;
        transfer->lastActivity = now;
    }
    // With a limit of 5000 ms and the last byte moved at 2000 ms, a call at 7000 ms goes on and
    // one at 7001 ms stops. The flag tells mapFailure that this abort was a timeout.
    if (transfer->idleTimeout.count() > 0 && now - transfer->lastActivity > transfer->idleTimeout) {
        transfer->idleExpired = true;
        return 1;
    }
    return 0;
}

// Names are compared without regard to case, so a caller's "content-type" counts as Content-Type.
bool hasField(const HttpExchange::Request& request, const char* name) {
    for (const auto& field : request.headers) {
        if (curl_strequal(field.first.c_str(), name)) {
            return true;
        }
    }
    return false;
}

int mapFailure(CURLcode code, long osErrno, bool idleExpired) {
    switch (code) {
        case CURLE_UNSUPPORTED_PROTOCOL:
        case CURLE_URL_MALFORMAT:
            return HttpExchange::kInvalidUrl;
        case CURLE_OPERATION_TIMEDOUT:
        case CURLE_GOT_NOTHING:
            return HttpExchange::kTimedOut;
        case CURLE_ABORTED_BY_CALLBACK:
            // An unreadable body file ends in this code as well; the flag sets the two apart.
            return idleExpired ? HttpExchange::kTimedOut : HttpExchange::kOther;
        case CURLE_COULDNT_CONNECT:
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
            // The system's numbers differ between platforms: on Linux ECONNREFUSED is 111 and
            // ETIMEDOUT 110, and they leave here as 61 and 60. Other OS numbers pass through
            // unchanged.
            if (osErrno == ECONNREFUSED) {
                return HttpExchange::kRefused;
            }
            if (osErrno == ETIMEDOUT) {
                return HttpExchange::kTimedOut;
            }
            return osErrno != 0 ? static_cast<int>(osErrno) : HttpExchange::kOther;
        default:
            return HttpExchange::kOther;
    }
}

// The platform's default checks: peer and host verified against the system's CA store.
void applySslSettings(CURL* h, const HttpExchange::SslSettings&) {
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    // libcurl reads its built-in bundle, not OpenSSL's environment: the variables are passed on
    // so that the store is the same as for every other OpenSSL program.
    const char* file = std::getenv("SSL_CERT_FILE");
    if (file != nullptr && *file != '\0') {
        curl_easy_setopt(h, CURLOPT_CAINFO, file);
    }
    const char* folder = std::getenv("SSL_CERT_DIR");
    if (folder != nullptr && *folder != '\0') {
        curl_easy_setopt(h, CURLOPT_CAPATH, folder);
    }
}

// For failures before the transfer starts: status stays 0 and headerReceived false.
HttpExchange::Result failure(int error, int cause, std::string text) {
    HttpExchange::Result result;
    result.error = error;
    result.cause = cause;
    result.errorText = std::move(text);
    return result;
}

}  // namespace

HttpExchange::Result HttpExchange::perform(const Request& request, const Receiver& receiver,
                                           const BodyStart& bodyStart) {
    const std::optional<Url> parsed = Url::parse(request.url);
    if (!parsed || (parsed->scheme() != "http" && parsed->scheme() != "https")) {
        return failure(kInvalidUrl, 0, "invalid url");
    }
    // The scheme in lower case: "HTTPS://" is https, with its certificate checks.
    const std::string url = parsed->scheme() + request.url.substr(parsed->scheme().size());

    initialiseOnce();
    std::unique_ptr<CURL, EasyDeleter> handle(curl_easy_init());
    if (!handle) {
        return failure(kNoHandle, 0, "no transfer handle");
    }
    CURL* h = handle.get();

    Transfer transfer;
    transfer.handle = h;
    transfer.receiver = &receiver;
    transfer.bodyStart = &bodyStart;
    transfer.idleTimeout = request.idleTimeout;

    std::unique_ptr<std::FILE, FileCloser> file;
    curl_off_t fileSize = 0;
    if (!request.bodyFile.empty()) {
        file.reset(std::fopen(request.bodyFile.c_str(), "rb"));
        // Seeking to the end yields the length to announce; going back to the start lets
        // onReadBody begin at the first byte. A 10-byte file sets fileSize to 10. A null file ends
        // the test before the seeks.
        if (!file || std::fseek(file.get(), 0, SEEK_END) != 0 ||
            (fileSize = ftello(file.get())) < 0 || std::fseek(file.get(), 0, SEEK_SET) != 0) {
            return failure(kNoHandle, 0, "cannot read " + request.bodyFile);
        }
        transfer.bodyFile = file.get();
    }

    std::unique_ptr<curl_slist, ListDeleter> fields;
    auto addField = [&fields](const std::string& line) {
        // libcurl copies the line. On failure it returns null and leaves the old list intact,
        // which fields still owns.
        curl_slist* head = curl_slist_append(fields.get(), line.c_str());
        if (head == nullptr) {
            return false;
        }
        // The same list grown by one (or a new one): the owner must not free it twice.
        fields.release();
        fields.reset(head);
        return true;
    };
    bool listMade = true;
    for (const auto& field : request.headers) {
        // "Name;" sends a field with an empty value; "Name:" would hold the field back.
        listMade &=
            addField(field.second.empty() ? field.first + ";" : field.first + ": " + field.second);
    }
    // A name with a colon and no value removes libcurl's own header. A field the caller set is
    // left alone.
    for (const char* held : {"Accept", "Expect", "Content-Type"}) {
        if (!hasField(request, held)) {
            listMade &= addField(std::string(held) + ":");
        }
    }
    if (!listMade) {
        return failure(kNoHandle, 0, "out of memory");
    }

    // Zeroed so that an empty buffer later shows that libcurl wrote no text and the generic one is
    // needed.
    char errorBuffer[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorBuffer);
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, request.maxRedirects);
    applySslSettings(h, request.ssl);
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
    // Keeps libcurl from using signals for its timeouts, which would disturb a program with
    // several threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, fields.get());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onData);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
    // libcurl calls onProgress only while this is 0; without it the idle limit would have no
    // effect.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
    if (request.totalTimeout.count() > 0) {
        curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.totalTimeout.count()));
    }

    if (file) {
        curl_easy_setopt(h, CURLOPT_POST, 1L);
        curl_easy_setopt(h, CURLOPT_READFUNCTION, onReadBody);
        curl_easy_setopt(h, CURLOPT_READDATA, &transfer);
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, fileSize);
        // This option changes just the verb, so a PUT is sent the way a POST is, with its length
        // and body.
        if (request.method != "POST") {
            curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
        }
    } else if (!request.body.empty() || request.method == "POST" || request.method == "PUT") {
        // The explicit size keeps zero bytes inside the body from ending it and gives an empty
        // POST a length of 0. libcurl does not copy the data, so request.body must stay unchanged
        // until the transfer is over.
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(request.body.size()));
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
        if (request.method != "POST") {
            curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
        }
    } else if (request.method == "HEAD") {
        // Also tells libcurl not to wait for a body, which it would do for a HEAD sent as a custom
        // method.
        curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else if (request.method != "GET") {
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }

    const CURLcode code = curl_easy_perform(h);

    Result result;
    long status = 0;
    // Read even after a failure: a transfer that breaks off in mid-body reports both an error and
    // its status. A 404 is no failure here and gives error 0 with status 404.
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    result.status = status;
    result.headerReceived = status != 0;
    if (code != CURLE_OK) {
        long osErrno = 0;
        curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &osErrno);
        result.error = mapFailure(code, osErrno, transfer.idleExpired);
        result.cause = static_cast<int>(code);
        result.errorText = errorBuffer[0] != '\0' ? errorBuffer : curl_easy_strerror(code);
    } else if (!result.headerReceived) {
        result.error = kTimedOut;
        result.errorText = "no response header";
    }
    return result;
}

}  // namespace platform
