// The JPEG check: the picture is decoded to its EOI by libjpeg-turbo (the system's JPEG
// decoder, Debian's libjpeg-dev), which runs the Huffman decode of every scan with the file's
// own tables and follows the restart markers. Any warning it gives (a bad Huffman code, a
// marker inside the data, the data ending early) or any error fails the check. The picture is
// decoded at 1/8 scale: the entropy-coded data is read in full either way, the inverse DCT and
// the colour conversion are what the scale saves.
#include <csetjmp>
#include <cstddef>
#include <cstdio>

#include <jpeglib.h>
#include <jerror.h>

#include "raw/format_check.h"

namespace raw {

namespace {

// The decoder's error manager, with where the first problem was seen. libjpeg is C: its
// error exit cannot unwind C++ frames, so it jumps back to Decode, whose frame holds no
// object with a destructor.
struct CheckErrors {
    jpeg_error_mgr base{};
    std::jmp_buf jump{};
    bool failed = false;
    int code = 0;                  // libjpeg's message code of the first problem
    JDIMENSION rowAtProblem = 0;   // output rows done when it was seen
    std::size_t bytesLeft = 0;     // input bytes not yet read when it was seen
    bool progressive = false;
};

CheckErrors* ErrorsOf(j_common_ptr cinfo) {
    // The error manager is the first member of CheckErrors: libjpeg hands back its address.
    return reinterpret_cast<CheckErrors*>(cinfo->err);
}

void NoteProblem(j_common_ptr cinfo) {
    CheckErrors* e = ErrorsOf(cinfo);
    if (e->failed) return;
    e->failed = true;
    e->code = cinfo->err->msg_code;
    if (!cinfo->is_decompressor) return;
    auto* d = reinterpret_cast<j_decompress_ptr>(cinfo);
    e->rowAtProblem = d->output_scanline;
    e->bytesLeft = d->src != nullptr ? d->src->bytes_in_buffer : 0;
}

void ErrorExit(j_common_ptr cinfo) {
    NoteProblem(cinfo);
    std::longjmp(ErrorsOf(cinfo)->jump, 1);
}

void EmitMessage(j_common_ptr cinfo, int level) {
    if (level < 0) NoteProblem(cinfo);  // a warning: corrupt data the decoder worked around
}

void OutputNothing(j_common_ptr) {}

enum class DecodeEnd { kDone, kProblem, kTooLarge };

// Decodes the picture to its EOI. Holds only plain data: ErrorExit jumps back into it.
DecodeEnd Decode(const std::uint8_t* data, std::size_t size, std::uint64_t maxProgressivePixels,
                 CheckErrors& errors, JDIMENSION& height) {
    jpeg_decompress_struct cinfo{};
    cinfo.err = jpeg_std_error(&errors.base);
    errors.base.error_exit = ErrorExit;
    errors.base.emit_message = EmitMessage;
    errors.base.output_message = OutputNothing;
    jpeg_CreateDecompress(&cinfo, JPEG_LIB_VERSION, sizeof(cinfo));
    if (setjmp(errors.jump) != 0) {
        jpeg_destroy_decompress(&cinfo);
        return DecodeEnd::kProblem;
    }
    // Held as unsigned long by the decoder's memory source; a found file is at most 4 GiB.
    jpeg_mem_src(&cinfo, data, static_cast<unsigned long>(size));
    jpeg_read_header(&cinfo, TRUE);
    errors.progressive = jpeg_has_multiple_scans(&cinfo) != 0;
    const std::uint64_t pixels = std::uint64_t{cinfo.image_width} * cinfo.image_height;
    if (errors.progressive && pixels > maxProgressivePixels) {
        jpeg_destroy_decompress(&cinfo);
        return DecodeEnd::kTooLarge;
    }
    cinfo.scale_num = 1;
    cinfo.scale_denom = 8;
    cinfo.dct_method = JDCT_IFAST;
    cinfo.do_fancy_upsampling = FALSE;
    cinfo.do_block_smoothing = FALSE;
    cinfo.buffered_image = FALSE;
    jpeg_calc_output_dimensions(&cinfo);
    height = cinfo.output_height;
    jpeg_start_decompress(&cinfo);
    // One row of at most 65535 / 8 + 1 pixels of at most 4 components.
    static constexpr std::size_t kRowBytes = (65535 / 8 + 2) * 4;
    JSAMPLE rowBuffer[kRowBytes];
    JSAMPROW row = rowBuffer;
    if (static_cast<std::size_t>(cinfo.output_width) * static_cast<std::size_t>(cinfo.output_components) >
        kRowBytes) {
        jpeg_destroy_decompress(&cinfo);
        return DecodeEnd::kTooLarge;
    }
    while (cinfo.output_scanline < cinfo.output_height) {
        if (jpeg_read_scanlines(&cinfo, &row, 1) != 1) break;
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    return errors.failed ? DecodeEnd::kProblem : DecodeEnd::kDone;
}

}  // namespace

FormatCheckResult CheckJpeg(support::Bytes data, const FormatCheckLimits& limits) {
    FormatCheckResult result;
    if (data.size() < 4 || data[0] != 0xFF || data[1] != 0xD8 || data[2] != 0xFF) {
        result.outcome = CheckOutcome::kFailed;
        result.detail = "no JPEG header";
        return result;
    }
    CheckErrors errors;
    JDIMENSION height = 0;
    const DecodeEnd end = Decode(data.data(), data.size(), limits.progressivePixels, errors, height);
    if (end == DecodeEnd::kTooLarge) {
        result.detail = "JPEG too large to check";
        return result;
    }
    if (end == DecodeEnd::kDone) {
        result.outcome = CheckOutcome::kPassed;
        return result;
    }
    result.outcome = CheckOutcome::kFailed;
    // A baseline picture says how many of its rows decoded; a progressive one (decoded whole
    // before its first row) how far into its bytes the decoder got.
    if (height == 0) {
        result.detail = "JPEG header damaged";
    } else if (!errors.progressive) {
        result.detail = "JPEG data ends at " + PercentOf(errors.rowAtProblem, height);
    } else if (errors.code == JWRN_JPEG_EOF) {
        result.detail = "JPEG data cut short";
    } else {
        const std::size_t left = errors.bytesLeft <= data.size() ? errors.bytesLeft : 0;
        result.detail = "JPEG data damaged at " + PercentOf(data.size() - left, data.size());
    }
    return result;
}

}  // namespace raw
