// Model text of a disk or device for the file information record.
#pragma once

// Model text of the open device fd named name into out (size bytes, expected
// empty on entry): "PhysicalMemory" for exactly "/dev/mem", "/dev/pmem" and
// "/dev/ram"; otherwise os_dev_get_model_imp. Returns 0.
int os_dev_get_model(int fd, char* out, int size, const char* name);
// The search of the model sources; out stays empty when none answers. For a
// block device (a partition counts as its disk): the "model" file of its
// sysfs device directory, after the "vendor" file and "-" when that is
// present too (the text of a SCSI inquiry). It only reads. Returns 0.
int os_dev_get_model_imp(int fd, char* out, int size, const char* name);
