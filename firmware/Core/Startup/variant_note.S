/* What this image is: an ELF note (readelf -n shows it) that tools read
 * before they flash or run the image. Its text is the variant line
 * "variant=... profile=... board=..." and then every setting of the build's
 * configuration, one "CONFIG_NAME=value" a line. It is not allocated, so it
 * adds nothing to what is written to the chip. */
#include "config_note.h"

    .section .note.vantorel, "", %note
    .balign 4
    .long 2f - 1f                 /* name size */
    .long 4f - 3f                 /* descriptor size */
    .long 1                       /* type: the build's configuration */
1:  .asciz "Vantorel"
2:  .balign 4
3:  .asciz VANTOREL_CONFIG_NOTE
4:  .balign 4
