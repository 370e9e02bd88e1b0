// Codec instance: the libjxl objects one thread decodes and encodes with.
#ifndef QJXL_SRC_INSTANCE_H_
#define QJXL_SRC_INSTANCE_H_

#include <jxl/decode.h>
#include <jxl/encode.h>

// Every field is a live libjxl object or null; only creation and destruction
// write them. `encoder` and `encoder_runner` are null in decode-only mode,
// the runners are null when fewer than two threads were asked for.
struct qjxl_instance {
  JxlDecoder* decoder;
  JxlEncoder* encoder;
  void* decoder_runner;
  void* encoder_runner;
};

#endif  // QJXL_SRC_INSTANCE_H_
