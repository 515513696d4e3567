#include "platform/ltport/LtPort.h"

LtSerialPort* LtSerialOpen(const char*, uint32_t, LtSerialDataBits, LtSerialParity,
                           LtSerialStopBits, LtSerialFlowControl) {
    return nullptr;
}

void LtSerialClose(LtSerialPort*) {}

bool LtSerialSend(LtSerialPort*, const void*, uint32_t) { return false; }

bool LtSerialReceive(LtSerialPort*, void*, uint32_t&) { return false; }
