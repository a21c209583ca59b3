// No button or text cut on any view in both themes at 800×580 (the window's smallest) and
// 1024×700, against the real runtime and the test sshd.
import { noCutPartsAt, small, smallest, useLayoutPeers } from './layout_views.mjs';

useLayoutPeers('layout-clipping-small');
noCutPartsAt([smallest, small]);
