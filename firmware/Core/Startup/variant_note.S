/* Which build this image is: an ELF note (readelf -n shows it) that tools
 * read before they flash or run the image. It is not allocated, so it adds
 * nothing to what is written to the chip. */
#if VANTOREL_SINGLE_PHASE
#define PROFILE_TEXT "single_phase"
#define PROFILE_SHORT "1p"
#else
#define PROFILE_TEXT "three_phase"
#define PROFILE_SHORT "3p"
#endif
#if VANTOREL_BOARD_TCXO
#define BOARD_TEXT "tcxo"
#define BOARD_SHORT "tcxo"
#else
#define BOARD_TEXT "no_tcxo"
#define BOARD_SHORT "notcxo"
#endif

    .section .note.vantorel, "", %note
    .balign 4
    .long 2f - 1f                 /* name size */
    .long 4f - 3f                 /* descriptor size */
    .long 1                       /* type: the build's variant */
1:  .asciz "Vantorel"
2:  .balign 4
3:  .asciz "variant=" PROFILE_SHORT "-" BOARD_SHORT " profile=" PROFILE_TEXT " board=" BOARD_TEXT
4:  .balign 4
