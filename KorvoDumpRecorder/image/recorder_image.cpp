#include "KorvoDumpRecorder/image/recorder_image.h"

// The bytes of the recorder's program file, included when this file is built.
asm(".section .rodata.korvo_dump_recorder,\"a\",@progbits\n"
    ".balign 16\n"
    ".globl korvo_dump_recorder_image_begin\n"
    "korvo_dump_recorder_image_begin:\n"
    ".incbin \"" KORVO_DUMP_RECORDER_FILE
    "\"\n"
    ".globl korvo_dump_recorder_image_end\n"
    "korvo_dump_recorder_image_end:\n"
    ".previous\n");

extern "C" const std::uint8_t korvo_dump_recorder_image_begin[];
extern "C" const std::uint8_t korvo_dump_recorder_image_end[];

namespace recorder {

std::span<const std::uint8_t> Image() {
    return {korvo_dump_recorder_image_begin,
            static_cast<std::size_t>(korvo_dump_recorder_image_end - korvo_dump_recorder_image_begin)};
}

}  // namespace recorder
