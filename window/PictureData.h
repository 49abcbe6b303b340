#pragma once

// The program's pictures as drawn at build time: premultiplied 32-bit pixels,
// row after row, compressed with qCompress.
struct PictureData {
    const char* name;
    int width;
    int height;
    const unsigned char* data;
    int size;
};

extern const PictureData kPictures[];
extern const int kPictureCount;
