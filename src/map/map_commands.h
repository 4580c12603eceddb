// The four commands of keldravon-map.
#pragma once

#include "map_context.h"

void map_partition(MapContext& context);
void list_partitions(MapContext& context);
void unmap_drives(MapContext& context);
void show_mappings(MapContext& context);
