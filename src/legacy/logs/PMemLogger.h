#pragma once

#include "legacy/logs/PMem.h"

#include <stdint.h>

// The ring-buffer logger that watches keep in PMEM: an 18-byte header followed by a ring
// area of slices, each a 12-byte header ("PMEM", next newer, next older) and u16
// length-prefixed records. Every item may wrap from the area end to the area start.
//
// Header: newest u32, oldest u32, count u32, write u32, open u8, check u8 (XOR of bytes 0-16
// then 0x11). All values little-endian. Addresses in memory may carry a constant base.

#ifdef __cplusplus
extern "C" {
#endif

enum {
    PMEM_LOGGER_HEADER_SIZE = 18,
    PMEM_SLICE_HEADER_SIZE = 12,
};

typedef struct PMemLogger {
    uint32_t headerAddress;
    uint32_t areaStart;
    uint32_t areaSize;
    uint8_t* header;  // the caller's RAM copy of the 18 header bytes, addresses without base
    void* reserved;   // 0
    uint32_t addressBase;
} PMemLogger;

typedef struct PMemSliceIterator {
    PMemLogger* logger;
    uint32_t current;
    uint32_t end;
    uint8_t direction;  // 0 toward older slices, 1 toward newer ones
    uint8_t atEnd;
    // Slices stood on and the ring bytes they span: no ring holds more than area size / 12
    // slices or spans more than its area, so a walk whose links loop ends there.
    uint32_t visited;
    uint32_t walked;
} PMemSliceIterator;

typedef struct PMemDataIterator {
    PMemLogger* logger;
    uint32_t recordAddress;  // the current record's length field
    uint16_t size;           // 0: no current record
    uint32_t sliceAddress;
    uint32_t endAddress;  // the next newer slice, or write for the newest
    // Record bytes stepped over in this slice: its records lie between the slice and its end,
    // so a walk that wraps back past them ends there.
    uint32_t walked;
} PMemDataIterator;

// Header fields of the RAM copy.
uint32_t PMemLogger_Newest(const PMemLogger* logger);
uint32_t PMemLogger_Oldest(const PMemLogger* logger);
uint32_t PMemLogger_Count(const PMemLogger* logger);
uint32_t PMemLogger_WriteAddress(const PMemLogger* logger);
uint8_t PMemLogger_IsOpen(const PMemLogger* logger);

int PMemLogger_Initialize(PMemLogger* logger);
int PMemLogger_Reset(PMemLogger* logger);
int PMemLogger_OpenNewSlice(PMemLogger* logger);
int PMemLogger_CloseNewSlice(PMemLogger* logger);
int PMemLogger_Flush(PMemLogger* logger);
int PMemLogger_PopFront(PMemLogger* logger);
int PMemLogger_PushFront(PMemLogger* logger, const void* data, uint16_t length);
int PMemLogger_PushFront2(PMemLogger* logger, const void* data, uint16_t length, const void* data2,
                          uint16_t length2);
int PMemLogger_Subscribe(PMemLogger* logger, void* subscriber);
int PMemLogger_Unsubscribe(PMemLogger* logger, void* subscriber);
// Newest slice first.
int PMemLogger_Front(PMemLogger* logger, PMemSliceIterator* it);
// Oldest slice first.
int PMemLogger_Back(PMemLogger* logger, PMemSliceIterator* it);
int PMemLogger_Mark(PMemLogger* logger, PMemDataIterator* it);

int PMemSliceIterator_Next(PMemSliceIterator* it);
int PMemSliceIterator_Begin(const PMemSliceIterator* it, PMemDataIterator* data);

int PMemDataIterator_Next(PMemDataIterator* it);
int PMemDataIterator_Reset(PMemDataIterator* it);
int PMemDataIterator_Read(const PMemDataIterator* it, void* buffer, uint16_t size, uint16_t offset);
int PMemDataIterator_Write(const PMemDataIterator* it, const void* source, uint16_t size,
                           uint16_t offset);

// size XOR every byte of the block.
uint8_t lrcChkSizeSum(const uint8_t* data, uint8_t size);

#ifdef __cplusplus
}
#endif
