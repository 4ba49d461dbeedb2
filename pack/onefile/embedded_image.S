// The launcher images this build made, carried inside the packer so that an
// installed morvex-pack is one file: the host's, and aarch64's when the
// build had its cross tools (empty otherwise).
    .section .rodata.morvex_embedded_image,"a",@progbits
    .balign 64
    .globl morvexEmbeddedImage
morvexEmbeddedImage:
    .incbin MORVEX_EMBEDDED_IMAGE
    .globl morvexEmbeddedImageEnd
morvexEmbeddedImageEnd:

    .balign 64
    .globl morvexEmbeddedImageAarch64
morvexEmbeddedImageAarch64:
#ifdef MORVEX_EMBEDDED_IMAGE_AARCH64
    .incbin MORVEX_EMBEDDED_IMAGE_AARCH64
#endif
    .globl morvexEmbeddedImageAarch64End
morvexEmbeddedImageAarch64End:
    .section .note.GNU-stack,"",@progbits
