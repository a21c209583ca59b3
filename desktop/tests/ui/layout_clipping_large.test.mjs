// No button or text cut on any view in both themes at 1920×1080, against the real runtime and the
// test sshd.
import { large, noCutPartsAt, useLayoutPeers } from './layout_views.mjs';

useLayoutPeers('layout-clipping-large');
noCutPartsAt([large]);
