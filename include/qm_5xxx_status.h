/*
 * qm_5xxx_status.h - names and meanings of the status codes of qm_5xxx.h.
 *
 * Header-only: it adds no export to the library.  qm_status_name() gives a
 * short word for a code ("recv-timeout"), qm_status_meaning() a sentence.
 * Both return a static string; an unknown code gives "unknown" and
 * "unknown status code".
 */
#ifndef QM_5XXX_STATUS_H
#define QM_5XXX_STATUS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The functions below are static: one copy in each file that uses them.
   C89 has no inline keyword; compilers that know one as an extension are
   told, so that an unused function draws no warning. */
#if defined(__cplusplus) || (defined(__STDC_VERSION__) && __STDC_VERSION__ >= 199901L)
#  define QM_STATUS_INLINE static inline
#elif defined(__GNUC__) || defined(__clang__)
#  define QM_STATUS_INLINE static __inline__
#elif defined(_MSC_VER)
#  define QM_STATUS_INLINE static __inline
#else
#  define QM_STATUS_INLINE static
#endif

struct qm_status_info {
    int32_t code;
    const char *name;
    const char *meaning;
};

/* One entry a code, in the order of qm_5xxx_status_list.h. */
#define QM_STATUS(c_name, code, cxx_name, name, meaning) {code, name, meaning},
static const struct qm_status_info qm_status_table[] = {
#include "qm_5xxx_status_list.h"
};

QM_STATUS_INLINE const struct qm_status_info *qm_status_lookup(int32_t code)
{
    unsigned i;
    for (i = 0; i < sizeof qm_status_table / sizeof qm_status_table[0]; ++i)
        if (qm_status_table[i].code == code)
            return &qm_status_table[i];
    return 0;
}

QM_STATUS_INLINE const char *qm_status_name(int32_t code)
{
    const struct qm_status_info *info = qm_status_lookup(code);
    return info ? info->name : "unknown";
}

QM_STATUS_INLINE const char *qm_status_meaning(int32_t code)
{
    const struct qm_status_info *info = qm_status_lookup(code);
    return info ? info->meaning : "unknown status code";
}

#ifdef __cplusplus
}
#endif

#endif /* QM_5XXX_STATUS_H */
