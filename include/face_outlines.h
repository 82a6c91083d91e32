/* Face outlines shared by the skin-colour interfaces and the face-beauty toolkit. */
#ifndef ZAMU_FACE_OUTLINES_H
#define ZAMU_FACE_OUTLINES_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Outline points of all faces, face after face: face i, point j at pair i * pointsPerFace + j. */
typedef struct FaceOutlines {
    int32_t* points;       /* (x, y) pairs */
    int32_t pointsPerFace;
    int32_t faceCount;
    float* perFace;        /* stride floats per face, the first being the face's score */
    int32_t stride;
    float* angles;         /* angleStride floats per face, degrees */
    int32_t angleStride;
} FaceOutlines;

#ifdef __cplusplus
}
#endif

#endif
