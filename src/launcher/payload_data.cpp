// Embeds the application archive built from the installed layout, and its build id (the start
// of the archive's SHA-256, worked out when the archive is packed, so that no launch hashes
// it). The build passes their paths in TOVO_PAYLOAD_ARCHIVE and TOVO_PAYLOAD_ID and rebuilds
// this file whenever they change.
#if !defined(TOVO_PAYLOAD_ARCHIVE) || !defined(TOVO_PAYLOAD_ID)
#error "TOVO_PAYLOAD_ARCHIVE and TOVO_PAYLOAD_ID must name the payload archive and its build id"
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
        ".globl _tovo_payload_id_start\n"
        "_tovo_payload_id_start:\n"
        ".incbin \"" TOVO_PAYLOAD_ID "\"\n"
        ".globl _tovo_payload_id_end\n"
        "_tovo_payload_id_end:\n"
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
        ".globl tovo_payload_id_start\n"
        ".hidden tovo_payload_id_start\n"
        "tovo_payload_id_start:\n"
        ".incbin \"" TOVO_PAYLOAD_ID "\"\n"
        ".globl tovo_payload_id_end\n"
        ".hidden tovo_payload_id_end\n"
        "tovo_payload_id_end:\n"
        ".byte 0\n"
        ".popsection\n");
#endif
// clang-format on
