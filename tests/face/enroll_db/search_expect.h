// Field-by-field equality of two search answers, for tests that prove one
// search path gives exactly what another does.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "qelt/optiva/enroll_db.h"

namespace face_test {

inline void ExpectSameHits(const std::vector<qelt::optiva::RetrievedSubjectInfo> &a,
                           const std::vector<qelt::optiva::RetrievedSubjectInfo> &b) {
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t i = 0; i < a.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(a[i].subject_id, b[i].subject_id);
        EXPECT_EQ(a[i].subject_name, b[i].subject_name);
        EXPECT_EQ(a[i].num_retrieved_instances, b[i].num_retrieved_instances);
        EXPECT_EQ(a[i].num_enrolled_instances, b[i].num_enrolled_instances);
        EXPECT_EQ(a[i].coverage, b[i].coverage);
        EXPECT_EQ(a[i].top_similarity, b[i].top_similarity);
        EXPECT_EQ(a[i].sum_of_similarities, b[i].sum_of_similarities);
        EXPECT_EQ(a[i].similarities, b[i].similarities);
    }
}

}  // namespace face_test
