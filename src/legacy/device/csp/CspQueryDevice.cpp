/*
 * Sends a request with no data bytes and turns the first usable answer into a device record. The
 * send loop is the inherited one; preparePacket clears the record before each send, and
 * processResponsePacket looks up the first data byte in a fixed table. Only an id found there
 * fills the record and ends the task with TASK_RESULT_OK. A short answer or an unknown id leaves
 * the task running, so the request is repeated until the budget is spent.
 */
#include "legacy/device/csp/CspQueryDevice.h"

#include <algorithm>
#include <cstring>

#include "core/common/DebugLog.h"

using namespace Parley;

namespace Task {
namespace CSP {

namespace {

constexpr CspMsgId kQueryId = 15;
constexpr std::uint8_t kTrainingWatch = 9;

struct Model {
    std::uint8_t id;
    const char* name;
    std::uint8_t serialOffset;
    std::uint32_t maxDataSize;
};

// The family that shares one name is told apart by its id, kept as the hardware version.
bool isMambaFamily(std::uint8_t id) { return id == 16 || id == 17 || id == 19 || id == 20; }

// Returns null for an id outside the table, for example 13 or 22, so the caller has to test the
// result. The table is static, which keeps the returned pointer valid after the call.
const Model* findModel(std::uint8_t id) {
    static const Model models[] = {
        {0, "QmProd", 36, 240},      {14, "Q24", 35, 120},
        {15, "Q23", 35, 120},        {16, "Mamba3", 35, 120},
        {17, "Mamba3", 35, 120},     {18, "Q22", 35, 120},
        {19, "Mamba3", 35, 120},     {20, "Mamba3", 35, 120},
        {21, "Nereid", 35, 120},     {25, "Q22n", 36, 240},
        {26, "Q23n", 36, 240},       {27, "Q24z", 36, 240},
        {28, "QM", 36, 240},         {29, "KraitVanta", 36, 240},
        {30, "PlinkVanta", 36, 240}, {31, "PlinkVantaRental", 36, 240},
        {32, "Q22r", 36, 240},
    };
    for (const Model& model : models)
        if (model.id == id) return &model;
    return nullptr;
}

}  // namespace

QueryDevice::QueryDevice(EndDevice* device) : CspTask(kQueryId, device) {}

void QueryDevice::preparePacket(CspPacket& packet) {
    // A failed query must not leave the answer of an earlier run behind.
    mInfo = NspExtendedDeviceInfo();
    packet.length = 0;
}

bool QueryDevice::processResponsePacket(CspPacket& packet) {
    ____debugOut(LOG_LEVEL_TRACE, __FILE__, __LINE__, "taskQueryDevice:processPacket");
    // Byte 0 is the model id and bytes 1 to 3 are the software version, so four bytes are the
    // least that can be used.
    if (packet.length < 4) return true;
    const std::uint8_t id = packet.data[0];
    const Model* model = findModel(id);
    if (!model) {
        if (id == kTrainingWatch)
            ____debugOut(LOG_LEVEL_TRACE, __FILE__, __LINE__,
                         "taskQueryDevice: found a training watch (w4), not handled here");
        else
            ____debugOut(LOG_LEVEL_TRACE, __FILE__, __LINE__, "Unknow device ID %d",
                         static_cast<int>(id));
        return true;
    }
    if (isMambaFamily(id))
        ____debugOut(LOG_LEVEL_TRACE, __FILE__, __LINE__,
                     "taskQueryDevice: found a Mamba3 family device (id %d)", static_cast<int>(id));
    else
        ____debugOut(LOG_LEVEL_TRACE, __FILE__, __LINE__, "taskQueryDevice: found a %s",
                     model->name);
    NspExtendedDeviceInfo info;
    // The copy is cut at the field size and leaves out the terminating zero.
    std::memcpy(info.name, model->name, std::min(std::strlen(model->name), sizeof(info.name)));
    info.serial[0] = static_cast<char>(model->serialOffset);
    info.swVersion = NspVersion(packet.data[1], packet.data[2], packet.data[3]);
    if (isMambaFamily(id)) info.hwVersion = NspVersion(id, 0, 0);
    info.maxDataSize = model->maxDataSize;
    // The record is built in a local and assigned whole, so mInfo is either cleared or complete.
    mInfo = info;
    setTaskDone(TASK_RESULT_OK);
    return true;
}

}  // namespace CSP
}  // namespace Task
