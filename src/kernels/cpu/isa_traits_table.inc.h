// The CPU type-traits table of one instruction-set build: each slot names the
// build's own quantizer and dot-product functions, so it is included inside
// that build's namespace after those functions.

const CpuTypeTraits table[block_format_slots] = {
    {},                                                                  // 0
    {},                                                                  // 1
    {},                                                                  // 2
    {},                                                                  // 3
    {},                                                                  // 4
    {},                                                                  // 5
    {nullptr, vec_dot_rows<each_row<rows_q5_0<1>, 1>, 32>, 8, 1},        // 6 Q5_0
    {nullptr, vec_dot_rows<each_row<rows_q5_1<1>, 1>, 32>, 9, 1},        // 7 Q5_1
    {quantize_q8_0, vec_dot_rows<each_row<rows_q8_0<1>, 1>, 32>, 8, 1},  // 8 Q8_0
    {quantize_q8_1, nullptr, 9, 1},                                      // 9 Q8_1
    {nullptr, vec_dot_rows<each_row<rows_q2_K<1>, 1>, 256>, 15, 1},      // 10 Q2_K
    {nullptr, vec_dot_rows<each_row<rows_q3_K<1>, 1>, 256>, 15, 1},      // 11 Q3_K
    {nullptr, vec_dot_rows<range_q4_K<1>, 256>, 15, 1},                  // 12 Q4_K
    {nullptr, vec_dot_rows<each_row<rows_q5_K<1>, 1>, 256>, 15, 1},      // 13 Q5_K
    {nullptr, vec_dot_rows<range_q6_K<1>, 256>, 15, 1},                  // 14 Q6_K
    {reference::q8_K_from_float, nullptr, 15, 1},                        // 15 Q8_K
    {nullptr, iq2_xxs_vec_dot, 15, 1},                                   // 16 IQ2_XXS
    {nullptr, iq2_xs_vec_dot, 15, 1},                                    // 17 IQ2_XS
    {nullptr, iq3_xxs_vec_dot, 15, 1},                                   // 18 IQ3_XXS
    {nullptr, iq1_s_vec_dot, 15, 1},                                     // 19 IQ1_S
    {nullptr, iq4_nl_vec_dot, 8, 1},                                     // 20 IQ4_NL
    {nullptr, iq3_s_vec_dot, 15, 1},                                     // 21 IQ3_S
    {nullptr, iq2_s_vec_dot, 15, 1},                                     // 22 IQ2_S
    {nullptr, iq4_xs_vec_dot, 15, 1},                                    // 23 IQ4_XS
    {}, {}, {}, {}, {},                                                  // 24-28
    {nullptr, iq1_m_vec_dot, 15, 1},                                     // 29 IQ1_M
    {}, {}, {}, {}, {}, {}, {}, {}, {},                                  // 30-38
    {nullptr, vec_dot_mxfp4, 8, 1},                                      // 39 MXFP4
    {nullptr, vec_dot_nvfp4, 8, 1},                                      // 40 NVFP4
    {},                                                                  // 41
    {nullptr, q2_0_vec_dot_scalar, 8, 1},                                // 42 Q2_0
    {}, {}, {},                                                          // 43-45
    {nullptr, vec_dot_mxfp8, 8, 1},                                      // 46 MXFP8
};
