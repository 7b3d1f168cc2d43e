// The signed-in page: account, purchase link, connection card with its
// proxy mode and node picker, and the update prompt. Everything loads when
// the page is shown; account, assigned node and connection state refresh
// every minute while it stays.
import { useCallback, useEffect, useRef, useState } from 'react';
import { LogOut, ShieldCheck, UserRound } from 'lucide-react';
import { AppConstants } from '../appConstants';
import type { NodeInfo, UserInfo } from '../commandTypes';
import { AccountCard } from '../components/AccountCard';
import { NodePicker } from '../components/NodePicker';
import { ProxyModeCard } from '../components/ProxyModeCard';
import { PurchaseCard } from '../components/PurchaseCard';
import { UpdatePrompt } from '../components/UpdateDialog';
import { VpnCard } from '../components/VpnCard';
import { LIST_FAILED, NODE_FAILED, errorAsText, markerText } from '../home/nodeErrors';
import { PURCHASE_SUFFIX, USER_CENTRE_SUFFIX, tokenLink } from '../home/tokenLinks';
import { formatTraffic } from '../home/traffic';
import { buildVpnConnectParams, type ProxyMode } from '../home/vpnParams';
import { WEBVIEW_URL_KEY, webAddressFromConfig } from '../home/webAddress';
import { jsonrpcClient } from '../jsonrpcClient';
import { useUpdateOffer } from '../versionCheck';
import './HomePage.css';

export const REFRESH_MS = 60000;

interface Props {
  onLogout: () => void;
  onNavigateToProfile: () => void;
}

export function HomePage({ onLogout, onNavigateToProfile }: Props) {
  const [user, setUser] = useState<UserInfo | null>(null);
  const [webAddress, setWebAddress] = useState('');
  const [currentNode, setCurrentNode] = useState<NodeInfo | null>(null);
  const [nodeError, setNodeError] = useState('');
  const [connected, setConnected] = useState(false);
  const [mode, setMode] = useState<ProxyMode>('smart1');
  const [connecting, setConnecting] = useState(false);
  const [connectError, setConnectError] = useState('');
  const [nodes, setNodes] = useState<NodeInfo[]>([]);
  const [chosen, setChosen] = useState<NodeInfo | null>(null);
  const [pickerOpen, setPickerOpen] = useState(false);
  const [listLoading, setListLoading] = useState(false);
  const [listError, setListError] = useState('');

  // Replies that arrive after the page was left are dropped.
  const shown = useRef(true);
  const ifShown =
    <A extends unknown[]>(f: (...a: A) => void) =>
    (...a: A) => {
      if (shown.current) f(...a);
    };

  const loadUser = useCallback(() => {
    jsonrpcClient.getUserInfo().then(
      ifShown((u: UserInfo) => setUser(u)),
      (e) => console.error('获取用户信息失败:', e),
    );
  }, []);

  const loadNode = useCallback(() => {
    setNodeError('');
    jsonrpcClient.getNodeInformation().then(
      ifShown((n: NodeInfo) => setCurrentNode(n)),
      ifShown((e: unknown) => {
        console.error('获取节点信息失败:', e);
        setNodeError(markerText(e, NODE_FAILED));
      }),
    );
  }, []);

  const loadStatus = useCallback(() => {
    jsonrpcClient.vpnStatus().then(
      ifShown((s: { connected: boolean }) => setConnected(s.connected === true)),
      (e) => console.error('检查VPN状态失败:', e),
    );
  }, []);

  // Steps 1–3 of showing the page, then every minute.
  useEffect(() => {
    shown.current = true;
    loadUser();
    loadNode();
    loadStatus();
    const timer = setInterval(() => {
      loadUser();
      loadNode();
      loadStatus();
    }, REFRESH_MS);
    return () => {
      shown.current = false;
      clearInterval(timer);
    };
  }, [loadUser, loadNode, loadStatus]);

  // Step 4: the version check (its own effect, after the three above).
  const { offer, hide } = useUpdateOffer();

  // Step 5: the web address, once per showing.
  useEffect(() => {
    jsonrpcClient
      .getAppConfig('webview')
      .then((reply) => {
        const address = webAddressFromConfig(reply);
        if (address !== '' && shown.current) {
          setWebAddress(address);
          localStorage.setItem(WEBVIEW_URL_KEY, address);
          console.log('WebView URL已保存:', address);
        }
      })
      .catch((e) => {
        console.error('获取应用配置失败:', e);
        const stored = localStorage.getItem(WEBVIEW_URL_KEY);
        if (stored && shown.current) setWebAddress(stored);
      });
  }, []);

  const openWithToken = async (suffix: string, failure: string) => {
    const token = jsonrpcClient.getJwt();
    if (!token) {
      console.log('未找到JWT token');
      return;
    }
    const url = tokenLink(webAddress, suffix, token);
    if (url === null) {
      // The token is handed only to an https: web page.
      console.error('WebView URL不是https地址，未打开');
      return;
    }
    try {
      await jsonrpcClient.invoke('open_url', { url });
    } catch (e) {
      console.error(failure, e);
    }
  };

  const openUserCentre = () => {
    if (!webAddress) {
      console.log('WebView URL未配置');
      onNavigateToProfile();
      return;
    }
    void openWithToken(USER_CENTRE_SUFFIX, '打开个人中心失败:');
  };

  const openPurchase = () => {
    if (!webAddress) {
      console.log('WebView URL未配置');
      return;
    }
    void openWithToken(PURCHASE_SUFFIX, '打开购买链接失败:');
  };

  const loadList = () => {
    setListLoading(true);
    setListError('');
    jsonrpcClient
      .getAllNodesInformation()
      .then(
        ifShown((list: NodeInfo[]) => setNodes(Array.isArray(list) ? list : [])),
        ifShown((e: unknown) => {
          console.error('获取节点列表失败:', e);
          setListError(markerText(e, LIST_FAILED));
        }),
      )
      .finally(ifShown(() => setListLoading(false)));
  };

  const openPicker = () => {
    setPickerOpen(true);
    if (nodes.length === 0) loadList();
  };

  const chooseNode = (node: NodeInfo) => {
    setChosen(node);
    console.log('已选择节点:', node.group_name);
    setPickerOpen(false);
  };

  const connectFlow = async () => {
    setConnecting(true);
    setConnectError('');
    if (connected) {
      try {
        await jsonrpcClient.vpnDisconnect();
        if (shown.current) setConnected(false);
      } catch (e) {
        if (shown.current) setConnectError(`连接失败: ${errorAsText(e)}`);
      }
    } else {
      try {
        setNodeError('');
        let node: NodeInfo;
        if (chosen) {
          node = chosen;
          console.log('使用已选择的节点:', node.group_name);
        } else {
          node = await jsonrpcClient.getNodeInformation();
          console.log('系统自动分配节点:', node.group_name);
        }
        if (shown.current) setCurrentNode(node);
        const fresh = await jsonrpcClient.getUserInfo();
        await jsonrpcClient.vpnConnect(buildVpnConnectParams(node, fresh.token, mode));
        if (shown.current) setConnected(true);
      } catch (e) {
        console.error('获取节点信息失败:', e);
        if (shown.current) {
          const marked = markerText(e, '');
          setNodeError(marked || NODE_FAILED);
          setConnectError(marked || `连接失败: ${errorAsText(e)}`);
        }
      }
    }
    if (shown.current) setConnecting(false);
  };

  return (
    <div className="page home-page" data-testid="home-page">
      <header className="app-bar">
        <div className="app-bar-title">
          <span className="app-logo">
            <ShieldCheck size={18} aria-hidden="true" />
          </span>
          <h1>{AppConstants.NAME}</h1>
        </div>
        <div className="app-bar-actions">
          <button
            type="button"
            className="icon-button"
            title="个人中心"
            aria-label="个人中心"
            data-testid="user-centre"
            onClick={openUserCentre}
          >
            <UserRound size={20} />
          </button>
          <button type="button" className="icon-button" title="退出登录" aria-label="退出登录" data-testid="logout" onClick={onLogout}>
            <LogOut size={20} />
          </button>
        </div>
      </header>

      <div className="home-stack">
        <AccountCard userInfo={user} formatTraffic={formatTraffic} />
        <PurchaseCard onClick={openPurchase} />
        <VpnCard
          isConnected={connected}
          loading={connecting}
          nodeError={nodeError}
          currentNode={currentNode}
          selectedNode={chosen}
          onConnect={() => void connectFlow()}
          onSelectNode={openPicker}
        />
        <ProxyModeCard mode={mode} disabled={connected} onChange={setMode} />
        {connectError !== '' && (
          <div className="error-box connect-error" data-testid="connect-error">
            {connectError}
          </div>
        )}
      </div>

      <NodePicker
        isOpen={pickerOpen}
        onClose={() => setPickerOpen(false)}
        availableNodes={nodes}
        selectedNode={chosen}
        currentNode={currentNode}
        isConnected={connected}
        loading={listLoading}
        error={listError}
        onSelectNode={chooseNode}
        onRefresh={loadList}
      />
      <UpdatePrompt offer={offer} onHide={hide} />
    </div>
  );
}
