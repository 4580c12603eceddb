// The staging of the marking and the restore: a caller that stages more
// than it sized its staging for, or asks for a cluster it never staged, is a
// defect that stops the program at once rather than a run that goes on
// with a check silently skipped.
#include <gtest/gtest.h>

#include "cluster_staging.h"
#include "run_state.h"

namespace {

TEST(DeviceClusterStagingDeathTest, MoreClustersThanTheAreaHoldsStopAtOnce) {
  run_state.cluster_bytes = 512;
  EXPECT_DEATH(begin_staging(STAGED_CLUSTERS_MAX + 1), "defect in the cluster staging");
  run_state.cluster_bytes = 65536;
  EXPECT_DEATH(begin_staging(3), "defect in the cluster staging");
}

TEST(DeviceClusterStagingDeathTest, AClusterNeverStagedStopsAtOnce) {
  run_state.cluster_bytes = 512;
  const ClusterStaging staging = begin_staging(2);
  EXPECT_EQ(find_staged_copy(staging, 7), nullptr);
  EXPECT_DEATH(staged_copy(staging, 7), "a cluster that was never staged");
}

}  // namespace
