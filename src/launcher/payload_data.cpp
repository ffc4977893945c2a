// Embeds the application archive built from the installed layout. The build passes its path
// in TOVO_PAYLOAD_ARCHIVE and rebuilds this file whenever the archive changes.
#ifndef TOVO_PAYLOAD_ARCHIVE
#error "TOVO_PAYLOAD_ARCHIVE must name the payload archive"
#endif

// clang-format off
#ifdef __APPLE__
__asm__(".const_data\n"
        ".balign 16\n"
        ".globl _tovo_payload_start\n"
        "_tovo_payload_start:\n"
        ".incbin \"" TOVO_PAYLOAD_ARCHIVE "\"\n"
        ".globl _tovo_payload_end\n"
        "_tovo_payload_end:\n"
        ".byte 0\n"
        ".text\n");
#else
__asm__(".pushsection .rodata.tovo_payload,\"a\",@progbits\n"
        ".balign 16\n"
        ".globl tovo_payload_start\n"
        ".hidden tovo_payload_start\n"
        "tovo_payload_start:\n"
        ".incbin \"" TOVO_PAYLOAD_ARCHIVE "\"\n"
        ".globl tovo_payload_end\n"
        ".hidden tovo_payload_end\n"
        "tovo_payload_end:\n"
        ".byte 0\n"
        ".popsection\n");
#endif
// clang-format on
