/*
 * Supports the decoding pipeline with diagnostics, bitstream buffers and adapter lookup. Failures
 * in the bitstream functions are formatted into one line and go to an installed sink or, without
 * one, to stderr. Bitstream buffers are handled with malloc and free throughout, and the unread
 * bytes are those from DataOffset on, DataLength long. Appending never grows a buffer: it reports
 * lack of room, and extending is a separate call. The adapter number comes from the implementation
 * that a session reports.
 */
#include "hwdecode/PipelineUtils.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "base/DebugTrace.h"
#include "hwdecode/MfxApi.h"

namespace hwdecode {
namespace {

std::mutex g_sinkLock;  // guards g_sink
// Empty means that diagnostics go to stderr.
std::function<void(const std::string&)> g_sink;

}  // namespace

// Switches on the plain number, so the cases do not depend on which enumerators the SDK header
// declares. The result is a string literal and must not be freed.
const char* StatusName(mfxStatus status) {
    switch (static_cast<int>(status)) {
        case 0:
            return "MFX_ERR_NONE";
        case -1:
            return "MFX_ERR_UNKNOWN";
        case -2:
            return "MFX_ERR_NULL_PTR";
        case -3:
            return "MFX_ERR_UNSUPPORTED";
        case -4:
            return "MFX_ERR_MEMORY_ALLOC";
        case -5:
            return "MFX_ERR_NOT_ENOUGH_BUFFER";
        case -6:
            return "MFX_ERR_INVALID_HANDLE";
        case -7:
            return "MFX_ERR_LOCK_MEMORY";
        case -8:
            return "MFX_ERR_NOT_INITIALIZED";
        case -9:
            return "MFX_ERR_NOT_FOUND";
        case -10:
            return "MFX_ERR_MORE_DATA";
        case -11:
            return "MFX_ERR_MORE_SURFACE";
        case -12:
            return "MFX_ERR_ABORTED";
        case -13:
            return "MFX_ERR_DEVICE_LOST";
        case -14:
            return "MFX_ERR_INCOMPATIBLE_VIDEO_PARAM";
        case -15:
            return "MFX_ERR_INVALID_VIDEO_PARAM";
        case -16:
            return "MFX_ERR_UNDEFINED_BEHAVIOR";
        case -17:
            return "MFX_ERR_DEVICE_FAILED";
        case -18:
            return "MFX_ERR_MORE_BITSTREAM";
        case -19:
            return "MFX_ERR_INCOMPATIBLE_AUDIO_PARAM";
        case -20:
            return "MFX_ERR_INVALID_AUDIO_PARAM";
        case -21:
            return "MFX_ERR_GPU_HANG";
        case -22:
            return "MFX_ERR_REALLOC_SURFACE";
        case 1:
            return "MFX_WRN_IN_EXECUTION";
        case 2:
            return "MFX_WRN_DEVICE_BUSY";
        case 3:
            return "MFX_WRN_VIDEO_PARAM_CHANGED";
        case 4:
            return "MFX_WRN_PARTIAL_ACCELERATION";
        case 5:
            return "MFX_WRN_INCOMPATIBLE_VIDEO_PARAM";
        case 6:
            return "MFX_WRN_VALUE_NOT_CHANGED";
        case 7:
            return "MFX_WRN_OUT_OF_RANGE";
        case 8:
            return "MFX_TASK_WORKING";
        case 9:
            return "MFX_TASK_BUSY";
        case 10:
            return "MFX_WRN_FILTER_SKIPPED";
        case 11:
            return "MFX_WRN_INCOMPATIBLE_AUDIO_PARAM";
        case -10000:
            return "MFX_ERR_MORE_DATA_SUBMIT_TASK";
        default:
            return "[Unknown status]";
    }
}

// For status -2, function InitMfxBitstream and message "pBitstream pointer is NULL", the line
// reads "[ERROR], sts=MFX_ERR_NULL_PTR(-2), InitMfxBitstream, pBitstream pointer is NULL at ",
// then source:line, with a newline before and after.
std::string DiagnosticLine(mfxStatus status, const std::string& function,
                           const std::string& message, const char* source, int line) {
    std::string text = "\n[ERROR], sts=";
    text += StatusName(status);
    text += "(" + std::to_string(static_cast<int>(status)) + "), " + function + ", " + message;
    text += " at ";
    // Appending a null char pointer to a std::string is undefined, hence the empty text instead.
    text += source ? source : "";
    text += ":" + std::to_string(line) + "\n";
    return text;
}

void WriteDiagnostic(mfxStatus status, const std::string& function, const std::string& message,
                     const char* source, int line) {
    const std::string text = DiagnosticLine(status, function, message, source, line);
    {
        // The sink runs with the lock held, so replacing it waits for a running call to end. A
        // sink must not itself write a diagnostic or set the sink: the mutex is not recursive.
        std::lock_guard<std::mutex> guard(g_sinkLock);
        if (g_sink) {
            g_sink(text);
            return;
        }
    }
    std::fwrite(text.data(), 1, text.size(), stderr);
}

std::string NullPointerMessage(const std::string& name) {
    return name + " pointer is NULL";
}

// With "true" and "nSize <= pBitstream->MaxLength" this gives "true==nSize <=
// pBitstream->MaxLength error"; the condition named is the one that caused the failure.
std::string FailedConditionMessage(const std::string& expected, const std::string& condition) {
    return expected + "==" + condition + " error";
}

void TraceReturnOnError(mfxStatus status, const char* source, int line) {
    DebugTrace("\nReturn on error: error code %d,\t%s\t%d\n\n", static_cast<int>(status),
               source ? source : "", line);
}

// An empty function brings back the output to stderr.
void SetDiagnosticSinkForTest(std::function<void(const std::string&)> sink) {
    std::lock_guard<std::mutex> guard(g_sinkLock);
    g_sink = std::move(sink);
}

mfxStatus InitMfxBitstream(mfxBitstream* bitstream) {
    if (bitstream == nullptr) {
        WriteDiagnostic(MFX_ERR_NULL_PTR, "InitMfxBitstream", NullPointerMessage("pBitstream"),
                        kSourceUtils, __LINE__);
        return MFX_ERR_NULL_PTR;
    }
    // The old buffer is freed first, so Data must be null or come from malloc; a bitstream with an
    // uninitialised Data must not be passed in.
    std::free(bitstream->Data);
    bitstream->Data = static_cast<mfxU8*>(std::malloc(kBitstreamInitialBytes));
    if (bitstream->Data == nullptr) {
        // The old buffer is already gone, so the sizes are zeroed to match the null Data.
        bitstream->MaxLength = 0;
        bitstream->DataOffset = 0;
        bitstream->DataLength = 0;
        WriteDiagnostic(MFX_ERR_MEMORY_ALLOC, "InitMfxBitstream",
                        NullPointerMessage("pBitstream->Data"), kSourceUtils, __LINE__);
        return MFX_ERR_MEMORY_ALLOC;
    }
    bitstream->MaxLength = kBitstreamInitialBytes;
    // A fresh buffer holds nothing of the old one: offset and length must lie inside it.
    if (static_cast<uint64_t>(bitstream->DataOffset) + bitstream->DataLength >
        bitstream->MaxLength) {
        bitstream->DataOffset = 0;
        bitstream->DataLength = 0;
    }
    return MFX_ERR_NONE;
}

namespace {

// Tells whether the unread bytes lie inside the buffer; without a buffer, offset and length must
// both be 0. The sum is taken in 64 bits because in 32 bits an offset of 0xFFFFFFFF plus a length
// of 1 would wrap to 0 and pass.
bool Consistent(const mfxBitstream& bitstream) {
    const uint64_t end = static_cast<uint64_t>(bitstream.DataOffset) + bitstream.DataLength;
    if (bitstream.Data == nullptr) {
        return end == 0;
    }
    return end <= bitstream.MaxLength;
}

}  // namespace

// Moves the unread bytes to the front of a larger buffer. With offset 100, length 50 and MaxLength
// 200, a size of 400 leaves offset 0, length 50 and MaxLength 400. On any error the bitstream is
// unchanged.
mfxStatus ExtendMfxBitstream(mfxBitstream* bitstream, uint64_t size) {
    if (bitstream == nullptr) {
        WriteDiagnostic(MFX_ERR_NULL_PTR, "ExtendMfxBitstream", NullPointerMessage("pBitstream"),
                        kSourceUtils, __LINE__);
        return MFX_ERR_NULL_PTR;
    }
    // Growing only: a size equal to the present one is refused as well.
    if (size <= bitstream->MaxLength) {
        WriteDiagnostic(MFX_ERR_UNSUPPORTED, "ExtendMfxBitstream",
                        FailedConditionMessage("true", "nSize <= pBitstream->MaxLength"),
                        kSourceUtils, __LINE__);
        return MFX_ERR_UNSUPPORTED;
    }
    // MaxLength is a 32-bit field, so a larger size could not be recorded. An inconsistent
    // bitstream is refused here too, before its offset and length are used for the copy.
    if (size > UINT32_MAX || !Consistent(*bitstream)) {
        WriteDiagnostic(MFX_ERR_UNSUPPORTED, "ExtendMfxBitstream",
                        FailedConditionMessage("true", "nSize <= UINT32_MAX"), kSourceUtils,
                        __LINE__);
        return MFX_ERR_UNSUPPORTED;
    }
    // Allocated before the old buffer is freed, so a failure loses no data.
    auto* data = static_cast<mfxU8*>(std::malloc(size));
    if (data == nullptr) {
        WriteDiagnostic(MFX_ERR_MEMORY_ALLOC, "ExtendMfxBitstream", NullPointerMessage("pData"),
                        kSourceUtils, __LINE__);
        return MFX_ERR_MEMORY_ALLOC;
    }
    // Data may be null when there is nothing to copy.
    if (bitstream->DataLength > 0) {
        std::memcpy(data, bitstream->Data + bitstream->DataOffset, bitstream->DataLength);
    }
    std::free(bitstream->Data);
    bitstream->Data = data;
    bitstream->DataOffset = 0;
    bitstream->MaxLength = static_cast<mfxU32>(size);
    return MFX_ERR_NONE;
}

// May be called repeatedly, as freeing a null Data does nothing.
void WipeMfxBitstream(mfxBitstream* bitstream) {
    if (bitstream == nullptr) {
        WriteDiagnostic(MFX_ERR_NULL_PTR, "WipeMfxBitstream", NullPointerMessage("pBitstream"),
                        kSourceUtils, __LINE__);
        return;
    }
    std::free(bitstream->Data);
    bitstream->Data = nullptr;
    bitstream->MaxLength = 0;
    bitstream->DataOffset = 0;
    bitstream->DataLength = 0;
}

// Adds n bytes behind the unread ones, or returns false with the bitstream unchanged. The bytes
// must not lie in the bitstream's own buffer, because its contents may be moved before they are
// copied.
bool AppendToMfxBitstream(mfxBitstream* bitstream, const uint8_t* bytes, uint64_t n) {
    if (bitstream == nullptr || !Consistent(*bitstream) || (n > 0 && bytes == nullptr)) {
        return false;
    }
    // DataLength <= MaxLength holds (Consistent), so the room cannot wrap.
    if (n > static_cast<uint64_t>(bitstream->MaxLength) - bitstream->DataLength) {
        return false;
    }
    if (bitstream->DataOffset > 0) {
        if (bitstream->DataLength > 0) {
            // The two ranges overlap when DataLength exceeds DataOffset, so memcpy would not do.
            std::memmove(bitstream->Data, bitstream->Data + bitstream->DataOffset,
                         bitstream->DataLength);
        }
        bitstream->DataOffset = 0;
    }
    if (n > 0) {
        std::memcpy(bitstream->Data + bitstream->DataLength, bytes, n);
        bitstream->DataLength += static_cast<mfxU32>(n);
    }
    return true;
}

// True from 1.8 on within major version 1; any other major version gives false.
bool SupportsPlugins(const mfxVersion& version) {
    return version.Major == 1 && version.Minor >= 8;
}

int AdapterNumberForImpl(mfxIMPL impl, int fallback) {
    // The base type drops the flags for the access path, so HARDWARE2 combined with VIA_VAAPI
    // still gives 1. Values that name no particular adapter, such as HARDWARE_ANY or SOFTWARE,
    // give the fallback.
    switch (MFX_IMPL_BASETYPE(impl)) {
        case MFX_IMPL_HARDWARE:
            return 0;
        case MFX_IMPL_HARDWARE2:
            return 1;
        case MFX_IMPL_HARDWARE3:
            return 2;
        case MFX_IMPL_HARDWARE4:
            return 3;
        default:
            return fallback;
    }
}

int AdapterNumberForSession(const MfxApi& api, mfxSession session, int fallback) {
    // The starting value maps to the fallback, which is thus the answer when no implementation
    // could be queried.
    mfxIMPL impl = MFX_IMPL_SOFTWARE;
    if (session != nullptr) {
        api.QueryIMPL(session, &impl);
    } else {
        // Without a session, a short-lived one is opened just to learn which adapter the SDK
        // picks.
        mfxVersion version{};
        version.Major = 1;
        version.Minor = 1;
        mfxSession temporary = nullptr;
        if (api.Init(MFX_IMPL_HARDWARE_ANY, &version, &temporary) == MFX_ERR_NONE) {
            api.QueryIMPL(temporary, &impl);
        }
        // Tests the handle rather than the result of Init, so a session handed out along with an
        // error is closed too. The caller's own session is never closed here.
        if (temporary != nullptr) {
            api.Close(temporary);
        }
    }
    return AdapterNumberForImpl(impl, fallback);
}

}  // namespace hwdecode
