// The interface's root: shows one page, restores a stored sign-in at start,
// signs out on an "unauthorized" event, and asks the native side to tear
// the tunnel down when the page unloads.
import { useCallback, useEffect, useState } from 'react';
import { JWT_STORAGE_KEY, UNAUTHORIZED_EVENT, jsonrpcClient } from './jsonrpcClient';
import { HomePage } from './pages/HomePage';
import { LoginPage } from './pages/LoginPage';
import { ProfilePage } from './pages/ProfilePage';

export type PageName = 'login' | 'home' | 'profile';

async function cleanup(): Promise<void> {
  try {
    await jsonrpcClient.cleanupOnExit();
  } catch (error) {
    console.error('清理过程中出错:', error);
  }
}

export function App() {
  const [page, setPage] = useState<PageName>('login');

  // Leaves the tunnel alone: a running connection stays up.
  const logout = useCallback(async () => {
    await jsonrpcClient.clearJwt();
    setPage('login');
  }, []);

  useEffect(() => {
    (async () => {
      try {
        const token = localStorage.getItem(JWT_STORAGE_KEY);
        if (!token) return;
        await jsonrpcClient.syncJwtToBackend();
        setPage('home');
      } catch (error) {
        console.error('恢复登录状态失败:', error);
      }
    })();
  }, []);

  useEffect(() => {
    const onUnauthorized = () => {
      console.log('Received unauthorized event, logging out...');
      void logout();
    };
    const onBeforeUnload = (event: BeforeUnloadEvent) => {
      event.preventDefault();
      event.returnValue = '';
      void cleanup();
    };
    const onUnload = () => void cleanup();
    window.addEventListener(UNAUTHORIZED_EVENT, onUnauthorized);
    window.addEventListener('beforeunload', onBeforeUnload);
    window.addEventListener('unload', onUnload);
    return () => {
      window.removeEventListener(UNAUTHORIZED_EVENT, onUnauthorized);
      window.removeEventListener('beforeunload', onBeforeUnload);
      window.removeEventListener('unload', onUnload);
    };
  }, [logout]);

  switch (page) {
    case 'home':
      return <HomePage onLogout={() => void logout()} onNavigateToProfile={() => setPage('profile')} />;
    case 'profile':
      return <ProfilePage onBack={() => setPage('home')} />;
    default:
      return <LoginPage onLoginSuccess={() => setPage('home')} />;
  }
}
