// Small services of the hardware pipeline: the diagnostic line written when a Media SDK step
// fails, the names of the SDK's statuses, the compressed-data buffer helpers, the plugin-version
// test, the adapter number of a session and the auto-reset event with the SDK's wait answers.
//
// Diagnostic lines go to standard error as UTF-8, one write per line; tests capture them with
// SetDiagnosticSinkForTest. Every function here may be called from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include <mfx/mfxvideo.h>

#include "platform/Event.h"

namespace hwdecode {

struct MfxApi;

// Source names printed at the end of diagnostic lines.
inline constexpr const char* kSourceUtils = "MediaSDK\\common\\sample_utils";
inline constexpr const char* kSourcePipeline = "MediaSDK\\decoder\\mfx_pipeline_decvpp";
inline constexpr const char* kSourceRender = "MediaSDK\\decoder\\mfx_render_decvpp";
inline constexpr const char* kSourceGeneralAllocator = "MediaSDK\\common\\general_allocator";
inline constexpr const char* kSourceVaAllocator = "MediaSDK\\common\\va_allocator";

// The identifier of the SDK's status (-22..11 and -10000), else "[Unknown status]".
const char* StatusName(mfxStatus status);

// "\n[ERROR], sts=NAME(n), function, message at source:line\n"
std::string DiagnosticLine(mfxStatus status, const std::string& function,
                           const std::string& message, const char* source, int line);
// Writes DiagnosticLine to the diagnostic sink (standard error unless a test replaced it).
void WriteDiagnostic(mfxStatus status, const std::string& function, const std::string& message,
                     const char* source, int line);
// The message for a missing pointer: "name pointer is NULL".
std::string NullPointerMessage(const std::string& name);
// The message for a failed condition: "expected==condition error".
std::string FailedConditionMessage(const std::string& expected, const std::string& condition);
// The shorter return-on-error report, sent to the trace sink.
void TraceReturnOnError(mfxStatus status, const char* source, int line);

// Tests only: every diagnostic line goes to sink instead of standard error (empty restores it).
void SetDiagnosticSinkForTest(std::function<void(const std::string&)> sink);

// The bitstream buffer that the pipeline allocates: 1 MiB.
inline constexpr uint32_t kBitstreamInitialBytes = 1u << 20;

// Frees any old buffer and allocates kBitstreamInitialBytes; offset and length stay.
mfxStatus InitMfxBitstream(mfxBitstream* bitstream);
// Grows the buffer to exactly size bytes, keeping the unconsumed bytes, now at offset 0.
// A size not above the capacity: MFX_ERR_UNSUPPORTED; a size beyond 32 bits, or a bitstream
// whose offset and length do not lie inside its buffer: MFX_ERR_UNSUPPORTED, nothing changed.
mfxStatus ExtendMfxBitstream(mfxBitstream* bitstream, uint64_t size);
// Frees the buffer and clears the pointer, the capacity, offset and length.
void WipeMfxBitstream(mfxBitstream* bitstream);
// Moves the unconsumed bytes to the start and appends n bytes. False (nothing changed) when
// they do not fit the capacity or the bitstream's offset and length are inconsistent.
bool AppendToMfxBitstream(mfxBitstream* bitstream, const uint8_t* bytes, uint64_t n);

// Plugins exist from API 1.8 on, in major version 1 only.
bool SupportsPlugins(const mfxVersion& version);

// The adapter an implementation word names: HARDWARE 0, HARDWARE2..4 1..3, SOFTWARE and
// anything else fallback (-1 for the capability test, 0 for the display device).
int AdapterNumberForImpl(mfxIMPL impl, int fallback);
// The same for a session's implementation; without a session a temporary one is opened with
// MFXInit(HARDWARE_ANY, 1.1) and closed again.
int AdapterNumberForSession(const MfxApi& api, mfxSession session, int fallback);

// An auto-reset event, initially clear, with the SDK's wait answers.
class AutoEvent {
  public:
    void Signal() { event_.Set(); }
    void Reset() { event_.Reset(); }
    // 0 when signalled, MFX_TASK_WORKING on time-out; ms < 0 waits without limit.
    mfxStatus TimedWait(int64_t ms) { return event_.Wait(ms) ? MFX_ERR_NONE : MFX_TASK_WORKING; }

  private:
    tarv::Event event_{tarv::Event::Mode::Auto};
};

}  // namespace hwdecode
