/* Nothing: a shared library for a link to be dynamic (see program_flags.cmake). */
