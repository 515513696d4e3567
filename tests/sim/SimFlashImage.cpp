/*
 * Plays the receiving side of an image transfer. A PUT goes to start, which sends the first GET;
 * onGetResult then stores each answer's bytes and decides whether to ask on, go back or end, and
 * nextChunk sends the next GET at once or by way of onTimer. The pull in progress is the last
 * entry of mPulls, and its state "running" is what lets late answers and timers be told apart and
 * dropped. mScript is read at each step, so a new script also takes hold in the middle of a pull.
 */
#include "SimFlashImage.h"

#include <algorithm>
#include <fstream>

#include "SimMetadata.h"
#include "SimResources.h"
#include "lattice/middleware/engine/TimerPool.h"
#include "lattice/middleware/protocol/ByteStream.h"

namespace lattice::peer {

namespace {

// In the order of the Resource enum, since handlers compare the result of which with its members.
constexpr const char* kPaths[] = {
    "/Dev/System/UpdateLpMiro", "/Dev/System/UpdateLpApp", "/Dev/System/UpdateLpFilesystem",
    "/SimFlashImage/Script",    "/SimFlashImage/Pulls",    "/SimFlashImage/Reset",
};
// Indexed by Resource, so the three update resources must stay first in the enum and in this
// order.
constexpr const char* kImages[] = {"UpdateLpMiro", "UpdateLpApp", "UpdateLpFilesystem"};
// A text answer stays well inside one frame.
constexpr std::size_t kMaxText = 400;
// With about 50 characters before the answers, a line stays near 250, so the newest pull fits into
// kMaxText however many answers it had.
constexpr std::size_t kMaxAnswersText = 200;
// More than any image a test flashes.
constexpr std::size_t kMaxImage = 64u * 1024u * 1024u;

template <typename T>
T parameterOr(const ParameterList& parameters, std::size_t index, T fallback) {
    const Value* value = givenParameter(parameters, index);
    return value != nullptr ? value->castTo<T>() : fallback;
}

}  // namespace

SimFlashImage::SimFlashImage(std::filesystem::path fsroot)
    : SimPathProvider("simflashimage", SIM_CONTEXT_DEVICE, kPaths, RESOURCE_COUNT),
      ResourceClient("simflashimage", SIM_CONTEXT_DEVICE),
      mFsroot(std::move(fsroot)),
      mPauseTimer(TimerPool::kNoTimer) {}

SimFlashImage::~SimFlashImage() { cancelPause(); }

// Clearing the id keeps a second call from stopping the same timer again.
void SimFlashImage::cancelPause() {
    if (mPauseTimer != TimerPool::kNoTimer) ResourceClient::stopTimer(mPauseTimer);
    mPauseTimer = TimerPool::kNoTimer;
}

void SimFlashImage::onGetRequest(Request& request, const ParameterList&) {
    if (which(request) != PULLS) {
        returnResult(request, kNotImplemented);
        return;
    }
    // The answer's value holds a pointer to the characters, so the text sits in a member and not
    // in a local.
    mText = describePulls();
    returnResultInternal(request, kOk, Value(STRING, Value::kLocalFlags, 0, mText.data()));
}

void SimFlashImage::onPutRequest(Request& request, const ParameterList& parameters) {
    const int resource = which(request);
    switch (resource) {
        case UPDATE_MIRO:
        case UPDATE_APP:
        case UPDATE_FILESYSTEM:
            start(request, parameters, static_cast<Resource>(resource));
            return;
        case SCRIPT: {
            // Built from defaults each time: a member left out goes back to its default and does
            // not keep what an earlier PUT set. The chunk size is read first because the first
            // chunk size falls back to it.
            Script script;
            script.chunkSize = parameterOr<std::uint16_t>(parameters, 1, kDefaultChunkSize);
            script.firstChunkSize = parameterOr<std::uint16_t>(parameters, 0, script.chunkSize);
            script.positionAfter = parameterOr<std::uint16_t>(parameters, 2, 0);
            script.position = parameterOr<std::uint32_t>(parameters, 3, 0);
            const Value* stopAfter = givenParameter(parameters, 4);
            script.stopAfter = stopAfter != nullptr ? stopAfter->castTo<std::uint16_t>() : -1;
            script.refuseStatus = parameterOr<std::uint16_t>(parameters, 5, 0);
            script.repeat = parameterOr<std::uint8_t>(parameters, 6, 0) != 0;
            script.chunkPauseMs = parameterOr<std::uint32_t>(parameters, 7, 0);
            mScript = script;
            returnResult(request, kOk);
            return;
        }
        case RESET:
            // A pull still running ends unrecorded; its late answers find no pull.
            cancelPause();
            // Only the record goes; mScript stays as it was last set.
            mPulls.clear();
            returnResult(request, kOk);
            return;
        default:
            returnResult(request, kNotImplemented);
            return;
    }
}

// Missing parameters are refused before a running pull is touched. Looking at the last entry is
// enough to find that pull, since each start closes it before adding another.
void SimFlashImage::start(Request& request, const ParameterList& parameters, Resource resource) {
    const Value* localResourceId = givenParameter(parameters, 0);
    const Value* binarySize = givenParameter(parameters, 1);
    if (localResourceId == nullptr || binarySize == nullptr) {
        returnResult(request, kBadRequest);
        return;
    }
    if (!mPulls.empty() && mPulls.back().state == "running") {
        mPulls.back().state = "replaced";
    }
    // A paused chunk request belonged to the pull replaced.
    cancelPause();
    // Making room before the push keeps the record at kKeptPulls: with 16 held, the oldest goes
    // and the new one is the 16th.
    if (mPulls.size() >= kKeptPulls) {
        mPulls.pop_front();
    }
    Pull pull;
    pull.image = kImages[resource];
    pull.size = binarySize->castTo<std::uint32_t>();
    pull.source = ResourceId(localResourceId->castTo<std::uint16_t>(),
                             request.getClientId().getLatticeId(), kHostContext);
    mPulls.push_back(std::move(pull));
    // The pull is already in the record here, so a refused start shows up in Pulls too.
    if (mScript.refuseStatus != 0) {
        mPulls.back().state = "refused";
        returnResult(request, mScript.refuseStatus);
        return;
    }
    returnResult(request, kOk);
    // Needs its own case, because onGetResult looks at stopAfter only once a chunk has come.
    if (mScript.stopAfter == 0) {
        finish(mPulls.back(), "stopped");
        return;
    }
    requestChunk(mPulls.back(), mScript.firstChunkSize, false);
}

// Without a position the GET carries the chunk size alone. With one, the write offset moves along,
// so bytes that come again overwrite the old ones: after 300 bytes, a step back to 100 with a
// chunk of 100 refills bytes 100 to 199 and the image stays 300 long.
void SimFlashImage::requestChunk(Pull& pull, std::uint16_t chunkSize, bool withPosition) {
    const AsyncRequestOptions options{&pull.requestId, kRequestTimeoutMs,
                                      AsyncRequestOptions::kCriticalSubscription};
    Result sent = kOk;
    if (withPosition) {
        pull.positioned = true;
        pull.offset = mScript.position;
        sent = asyncRequest(pull.source, REQUEST_GET, options, chunkSize, mScript.position);
    } else {
        sent = asyncRequest(pull.source, REQUEST_GET, options, chunkSize);
    }
    // Both statuses count as sent; another one becomes the pull's final state, as its number.
    if (sent != kOk && sent != kAccepted) {
        finish(pull, std::to_string(sent));
    }
}

void SimFlashImage::nextChunk(Pull& pull, std::uint16_t chunkSize, bool withPosition) {
    if (mScript.chunkPauseMs == 0) {
        requestChunk(pull, chunkSize, withPosition);
        return;
    }
    // One slot is enough, since only one pull runs at a time and start cancels the pause of the
    // one it replaces.
    mPaced = Paced{chunkSize, withPosition};
    mPauseTimer = ResourceClient::startTimer(mScript.chunkPauseMs, false);
    if (mPauseTimer == TimerPool::kNoTimer) finish(pull, "no timer");
}

void SimFlashImage::onTimer(std::uint16_t) {
    mPauseTimer = TimerPool::kNoTimer;
    if (mPulls.empty() || mPulls.back().state != "running") return;
    requestChunk(mPulls.back(), mPaced.chunkSize, mPaced.withPosition);
}

void SimFlashImage::onGetResult(std::uint16_t requestId, ResourceId, Result result,
                                const Value& value) {
    if (mPulls.empty() || mPulls.back().state != "running" ||
        mPulls.back().requestId != requestId) {
        return;  // an answer of a pull that was replaced or forgotten
    }
    Pull& pull = mPulls.back();
    // Read before the flag is set, so only the first answer can lead to the retry below; a second
    // refusal ends the pull.
    const bool first = !pull.firstAnswered;
    pull.firstAnswered = true;
    std::uint32_t count = 0;
    const auto* stream = value.getType() == LIST_OF_BYTES
                             ? static_cast<const ByteStream*>(value.getData())
                             : nullptr;
    if (stream != nullptr && (result == kContinue || result == kOk)) {
        // A received stream holds only the chunk that came.
        count = stream->getChunkLength();
        // The offset can come from the script, so the limit is checked before the buffer grows to
        // reach it. An answer that breaks it is left out of pull.answers.
        if (static_cast<std::size_t>(pull.offset) + count > kMaxImage) {
            finish(pull, "overflow");
            return;
        }
        // The buffer only grows. A position past its end leaves a gap of zeros: with 500 bytes
        // held and position 1000, bytes 500 to 999 are zero.
        if (pull.bytes.size() < static_cast<std::size_t>(pull.offset) + count) {
            pull.bytes.resize(static_cast<std::size_t>(pull.offset) + count);
        }
        std::copy(stream->getData(), stream->getData() + count, pull.bytes.begin() + pull.offset);
        pull.offset += count;
        ++pull.chunks;
    }
    // Equal neighbours are folded: a 1500-byte image in chunks of 466 gives three answers of 100
    // with 466 bytes and one of 200 with 102, kept as two entries.
    if (!pull.answers.empty() && pull.answers.back().first == std::make_pair(result, count)) {
        ++pull.answers.back().second;
    } else {
        pull.answers.push_back({{result, count}, 1});
    }

    // The status alone tells the end; the announced size is only reported. The file is written
    // before the state changes.
    if (result == kOk) {
        keep(pull);
        finish(pull, std::to_string(result));
        return;
    }
    // A 100 without bytes does not ask on; it falls through to the last line and ends the pull
    // with state "100".
    if (result == kContinue && stream != nullptr) {
        if (mScript.stopAfter >= 0 &&
            pull.chunks >= static_cast<std::uint32_t>(mScript.stopAfter)) {
            finish(pull, "stopped");
            return;
        }
        // With positionAfter 3, repeat goes back after chunks 3, 6, 9 and so on, otherwise only
        // after chunk 3. Testing for 0 first also keeps the modulo from dividing by zero.
        const bool reposition =
            mScript.positionAfter != 0 &&
            (mScript.repeat ? pull.chunks % mScript.positionAfter == 0
                            : pull.chunks == mScript.positionAfter && !pull.positioned);
        nextChunk(pull, mScript.chunkSize, reposition);
        return;
    }
    // A first chunk size the host refused is asked once more with the usual one.
    if (result == kBadRequest && first && mScript.firstChunkSize != mScript.chunkSize) {
        requestChunk(pull, mScript.chunkSize, false);
        return;
    }
    finish(pull, std::to_string(result));
}

// Nothing is cancelled here: leaving "running" is enough, as onGetResult and onTimer check for it.
void SimFlashImage::finish(Pull& pull, const std::string& state) { pull.state = state; }

void SimFlashImage::keep(const Pull& pull) const {
    // Written aside and renamed, so a test never reads half an image.
    const std::filesystem::path target = mFsroot / (pull.image + ".img");
    const std::filesystem::path part = target.string() + ".part";
    {
        // The inner block closes and so flushes the file before the rename, which replaces an
        // earlier image of the same name.
        std::ofstream out(part, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(pull.bytes.data()),
                  static_cast<std::streamsize>(pull.bytes.size()));
    }
    std::error_code ignored;
    std::filesystem::rename(part, target, ignored);
}

// One line per pull: image, announced size, state, bytes held, answers. The pull of 1500 bytes
// above reads "UpdateLpApp 1500 200 1500 100:466*3,200:102"; a pull without answers ends in "-".
std::string SimFlashImage::describePulls() const {
    std::vector<std::string> lines;
    for (const Pull& pull : mPulls) {
        std::string line = pull.image + " " + std::to_string(pull.size) + " " + pull.state + " " +
                           std::to_string(pull.bytes.size()) + " ";
        std::string answers;
        for (const auto& answer : pull.answers) {
            answers += (answers.empty() ? "" : ",") + std::to_string(answer.first.first) + ":" +
                       std::to_string(answer.first.second);
            if (answer.second > 1) answers += "*" + std::to_string(answer.second);
        }
        if (answers.size() > kMaxAnswersText) answers = answers.substr(0, kMaxAnswersText) + "...";
        lines.push_back(line + (answers.empty() ? "-" : answers));
    }
    // The newest lines that fit, oldest first.
    std::string text;
    // Stops at the first line that does not fit, so the text has no gaps between pulls.
    for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
        if (text.size() + line->size() + 1 > kMaxText) break;
        text = *line + (text.empty() ? "" : "\n") + text;
    }
    return text;
}

}  // namespace lattice::peer
